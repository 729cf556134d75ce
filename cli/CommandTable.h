#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <utility>

// The one table of the commands: parsing, the help, the usage errors and the bash completion
// are all made from it. Each command registers itself in its own file (Commands.h).

class CliSession;
struct Invocation;

namespace CliOption {
inline const QString Pen = QStringLiteral("--pen");
inline const QString All = QStringLiteral("--all");
inline const QString Json = QStringLiteral("--json");
inline const QString Number = QStringLiteral("--number");
inline const QString Start = QStringLiteral("--start");
inline const QString IfTaken = QStringLiteral("--if-taken");
inline const QString DryRun = QStringLiteral("--dry-run");
inline const QString Csv = QStringLiteral("--csv");
inline const QString Repair = QStringLiteral("--repair");
inline const QString RemoveLeftovers = QStringLiteral("--remove-leftovers");
// Not in the help: what the bash completion asks (see completionWords).
inline const QString CompletionWords = QStringLiteral("--completion-words");
}

// What an option's value is: how it is checked and completed.
enum class ValueKind {
    None, // a flag
    Pen, // a serial or a device
    Number, // a book sticker number
    Start, // a start sticker
    WhenTaken, // skip, next or replace
    CsvFile, // a report to write
};

// What a command's arguments are, for the completion.
enum class ArgumentKind { None, PackageFiles, Folder, Command };

// An option means the same, and takes the same value, with every command that takes it.
struct OptionSpec {
    QString name;
    ValueKind value = ValueKind::None;
    QString valueName; // as the help shows the value; empty for a flag
    QString summary;
    bool repeatable = false;
};

struct CommandSpec {
    // Runs the command; returns the exit status.
    using Run = int (*)(CliSession& cli, const Invocation& call);
    // Why a command line that parsed still makes no sense for the command; empty when it does.
    using Check = QString (*)(const Invocation& call);

    QString name;
    QString arguments; // as the usage shows them; empty: none
    ArgumentKind argumentKind = ArgumentKind::None;
    int minArguments = 0;
    int maxArguments = 0; // -1: any number
    QString missingArguments; // the usage error when too few are given
    QStringList options; // in the order the usage shows them
    QString summary; // one line
    QString details; // more lines for its own help; may be empty
    Run run = nullptr;
    bool usesPens = true; // the pens are looked up before it runs
    Check check = nullptr;

    bool takes(const QString& option) const { return options.contains(option); }
};

// A command line, parsed against the table.
struct Invocation {
    const CommandSpec* command = nullptr;
    QStringList arguments;
    std::map<QString, QStringList> options; // the values given, by option; a flag has none
    bool help = false;
    bool version = false;

    bool has(const QString& option) const { return options.count(option) > 0; }
    QString value(const QString& option) const;
    QStringList values(const QString& option) const;
};

struct ParsedLine {
    Invocation call;
    QString error; // why the command line makes no sense; empty when it does
    bool unknownCommand = false;
    // The options as given, each with its value (none: missing), checked once the command is known.
    QList<std::pair<QString, std::optional<QString>>> given;
};

const QList<OptionSpec>& commandOptions();
const OptionSpec* findOption(const QString& name);
const QList<CommandSpec>& commands();
const CommandSpec* findCommand(const QString& name);

ParsedLine parseCommandLine(const QStringList& arguments);

// "penshelf list [--pen 序列号|设备 | --all] [--json]"
QString usageLine(const CommandSpec& command);
QString commandHelp(const CommandSpec& command);
// Every command with its arguments and summary, every option, the exit statuses.
QString generalHelp();

// What may come as the last of `words` (the words after the program's name, the last the one
// being completed): candidates, or one directive for the completion script: ":pens" (the pens'
// serials), ":packages" (package files), ":dirs" (folders), ":csv" (a CSV file).
QStringList completionWords(const QStringList& words);
