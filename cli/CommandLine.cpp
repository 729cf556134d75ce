/*
 * Decides whether the arguments ask for a command or for the window, and runs a command. Qt's
 * window options are filtered out first; the rest is parsed against the command table, and then
 * help, the version or a usage error is answered, or the command runs on a fresh CliSession. The
 * command's status is passed back, turned into Failed when standard output could not be written.
 */
#include "CommandLine.h"

#include "CliSession.h"
#include "CommandTable.h"
#include "Log.h"
#include "Texts.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {

// Qt's own options of a window, with one dash or two, and whether a value follows.
const QStringList QtValueOptions { QStringLiteral("platform"), QStringLiteral("platformpluginpath"),
    QStringLiteral("platformtheme"), QStringLiteral("plugin"), QStringLiteral("qwindowgeometry"),
    QStringLiteral("qwindowicon"), QStringLiteral("qwindowtitle"), QStringLiteral("session"),
    QStringLiteral("display"), QStringLiteral("geometry"), QStringLiteral("title"), QStringLiteral("name"),
    QStringLiteral("visual"), QStringLiteral("ncols"), QStringLiteral("cmap"), QStringLiteral("style"),
    QStringLiteral("stylesheet") };
// Flags take no value, so each is always one argument.
const QStringList QtFlagOptions { QStringLiteral("reverse"), QStringLiteral("widgetcount"),
    QStringLiteral("nograb"), QStringLiteral("dograb"), QStringLiteral("sync"),
    QStringLiteral("testability") };

// How many arguments from `i` are a Qt window option (with its value); 0 when none.
qsizetype qtOption(const QStringList& arguments, qsizetype i)
{
    QString name = arguments[i];
    // "-" and "--" are never Qt options.
    if (!name.startsWith(QLatin1Char('-')) || name == QLatin1String("-") || name == QLatin1String("--"))
        return 0;
    // One dash or two: "--platform" and "-platform" both become "platform".
    name.remove(0, name.startsWith(QLatin1String("--")) ? 2 : 1);
    if (QtFlagOptions.contains(name) || name.startsWith(QLatin1String("qmljsdebugger=")))
        return 1;
    // "--platform=xcb" is one argument; equals > 0 rules out a name that starts with '='.
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    if (equals > 0 && QtValueOptions.contains(name.left(equals)))
        return 1;
    // A value option without '=' takes the next argument too; at the end of the list the value is
    // missing, so ["-style"] at i = 0 gives min(2, 1) = 1.
    return QtValueOptions.contains(name) ? std::min<qsizetype>(2, arguments.size() - i) : 0;
}

// The arguments without Qt's window options.
QStringList withoutQtOptions(const QStringList& arguments)
{
    QStringList rest;
    for (qsizetype i = 0; i < arguments.size();) {
        const qsizetype taken = qtOption(arguments, i);
        if (taken == 0)
            rest.append(arguments[i]);
        // At least 1, so a kept argument still moves the loop on.
        i += std::max<qsizetype>(taken, 1);
    }
    return rest;
}

// An unknown or missing command gets the general usage and the command list; a known one gets its
// own usage line and a pointer to its help. Both end with Usage.
int usageError(const ParsedLine& parsed)
{
    const CommandSpec* command = parsed.unknownCommand ? nullptr : parsed.call.command;
    if (!command) {
        printErr(CliText::Usage.arg(parsed.error));
        QStringList names;
        for (const CommandSpec& each : commands())
            names.append(each.name);
        printErr(CliText::CommandList.arg(names.join(QStringLiteral("、"))));
        return CliStatus::Usage;
    }
    printErr(CliText::UsageError.arg(parsed.error));
    printErr(CliText::UsageLine.arg(usageLine(*command)));
    printErr(CliText::SeeCommandHelp.arg(command->name));
    return CliStatus::Usage;
}

int runParsed(const QStringList& arguments)
{
    // Answered before parsing, so a half-typed line never turns into a usage error during
    // completion.
    if (arguments.value(0) == CliOption::CompletionWords) {
        for (const QString& word : completionWords(arguments.mid(1)))
            printOut(word);
        return CliStatus::Done;
    }
    const ParsedLine parsed = parseCommandLine(arguments);
    const Invocation& call = parsed.call;
    // Help and version are answered even on a line with other errors, except an unknown command;
    // help wins over version when both are given.
    if (call.help && !parsed.unknownCommand) {
        printOut(call.command ? commandHelp(*call.command) : generalHelp());
        return CliStatus::Done;
    }
    if (call.version && !parsed.unknownCommand) {
        printOut(
            QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion());
        return CliStatus::Done;
    }
    if (!parsed.error.isEmpty())
        return usageError(parsed);
    // From here call.command is set: the parser leaves NoCommand as the error whenever there is no
    // command and neither help nor version.
    CliSession cli;
    // Commands with usesPens false run without waiting for the pens.
    if (call.command->usesPens)
        if (const std::optional<int> ended = cli.launch())
            return *ended;
    return call.command->run(cli, call);
}

}

// Every remaining argument must be an existing file with suffix dab or dsb in any case ("A.DAB"
// counts); an empty list is false.
bool isPackageFileArguments(const QStringList& arguments)
{
    const QStringList files = withoutQtOptions(arguments);
    return !files.isEmpty() && std::all_of(files.begin(), files.end(), [](const QString& file) {
        const QFileInfo info(file);
        const QString suffix = info.suffix().toLower();
        return !file.startsWith(QLatin1Char('-')) && info.isFile()
            && (suffix == QLatin1String("dab") || suffix == QLatin1String("dsb"));
    });
}

// Any option other than "-", or a command's name first, means the command line. Otherwise only
// existing package files open the window, so "instal" reaches the parser and is told it is an
// unknown command.
bool isCommandLine(const QStringList& arguments)
{
    const QStringList rest = withoutQtOptions(arguments);
    if (rest.isEmpty())
        return false;
    const bool option = std::any_of(rest.begin(), rest.end(), [](const QString& argument) {
        return argument.startsWith(QLatin1Char('-')) && argument != QLatin1String("-");
    });
    if (option || findCommand(rest.first()))
        return true;
    // Anything else is no window's either: a misspelt command is told so.
    return !isPackageFileArguments(arguments);
}

QString commandLineHelp() { return generalHelp(); }

int runCommandLine(const QStringList& arguments)
{
    // Diagnostics go to standard error, so standard output carries only the answer.
    sendDiagnosticsToStandardError(true);
    const int status = runParsed(arguments);
    // An answer that did not reach its reader is no answer: a full disk, a closed file.
    if (!standardOutputWritten()) {
        printErr(CliText::OutputFailed);
        // A status that already reports a failure or an interruption is kept; only Done becomes
        // Failed.
        return status == CliStatus::Done ? CliStatus::Failed : status;
    }
    return status;
}
