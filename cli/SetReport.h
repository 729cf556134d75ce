#pragma once

#include "SetInstall.h"

#include <QList>

class CliSession;
struct Invocation;

// What --if-taken asks; skip when it is not given.
WhenTaken whenTakenOf(const Invocation& call);

// The plan or the results of books put on pens (an install, a restore): a table, or one JSON
// document.
void printSet(const CliSession& cli, const QList<SetPenReport>& pens, bool json, bool dryRun, bool complete);
