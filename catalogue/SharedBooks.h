#pragma once

#include "ListData.h"

// The shared packages among `rows` that play `target`: each names it by its book sticker number
// under its own extension, so they stop playing when it is removed or moves to another number.
// Names are matched as FAT matches them, in any letter case. `target` itself is never listed.
BookList sharedRowsPointingTo(const BookList& rows, const ListData& target);
