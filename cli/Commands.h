#pragma once

#include "CommandTable.h"

// Each command's entry in the table, from the file that runs it.
CommandSpec pensCommand();
CommandSpec listCommand();
CommandSpec installCommand();
CommandSpec backupCommand();
CommandSpec restoreCommand();
CommandSpec ejectCommand();
CommandSpec checkCommand();
CommandSpec helpCommand();
