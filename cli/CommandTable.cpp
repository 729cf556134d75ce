/*
 * Holds the option and command tables and the parser that reads a command line against them, in
 * two passes. parseCommandLine walks the words, takes the command from the first word that is not
 * an option, and gathers options with their raw values in `given`. Once the command is known,
 * commandError checks that it takes each option, that each value is valid and not repeated against
 * the table, the argument counts, --pen against --all, and then the command's own check. The first
 * error found is the one reported.
 */
#include "CommandTable.h"

#include "Commands.h"
#include "StickerNumber.h"
#include "Texts.h"

#include <QFileInfo>

#include <optional>

// With repeated values, the last one given; an empty QString for an option that was not given or a
// flag.
QString Invocation::value(const QString& option) const
{
    const auto given = options.find(option);
    return given == options.end() || given->second.isEmpty() ? QString() : given->second.last();
}

// Every value, in the order given.
QStringList Invocation::values(const QString& option) const
{
    const auto given = options.find(option);
    return given == options.end() ? QStringList() : given->second;
}

const QList<OptionSpec>& commandOptions()
{
    // Built once on first call; findOption hands out pointers into this list. Only --number and
    // --start are repeatable (the fifth field).
    static const QList<OptionSpec> options {
        { CliOption::Pen, ValueKind::Pen, CliText::PenValue, CliText::AboutPenOption },
        { CliOption::All, ValueKind::None, {}, CliText::AboutAllOption },
        { CliOption::Json, ValueKind::None, {}, CliText::AboutJsonOption },
        { CliOption::Number, ValueKind::Number, CliText::NumberValue, CliText::AboutNumberOption, true },
        { CliOption::Start, ValueKind::Start, CliText::StartValue, CliText::AboutStartOption, true },
        { CliOption::IfTaken, ValueKind::WhenTaken, CliText::IfTakenValue, CliText::AboutIfTakenOption },
        { CliOption::DryRun, ValueKind::None, {}, CliText::AboutDryRunOption },
        { CliOption::Csv, ValueKind::CsvFile, CliText::CsvValue, CliText::AboutCsvOption },
        { CliOption::Repair, ValueKind::None, {}, CliText::AboutRepairOption },
        { CliOption::RemoveLeftovers, ValueKind::None, {}, CliText::AboutRemoveLeftoversOption },
    };
    return options;
}

const OptionSpec* findOption(const QString& name)
{
    for (const OptionSpec& option : commandOptions())
        if (option.name == name)
            return &option;
    return nullptr;
}

const QList<CommandSpec>& commands()
{
    // The order here is the order of the command list in usage errors; findCommand returns
    // pointers into it.
    static const QList<CommandSpec> table { pensCommand(), listCommand(), installCommand(), backupCommand(),
        restoreCommand(), ejectCommand(), checkCommand(), helpCommand() };
    return table;
}

const CommandSpec* findCommand(const QString& name)
{
    for (const CommandSpec& command : commands())
        if (command.name == name)
            return &command;
    return nullptr;
}

namespace {

// Why a value (none: missing) is wrong for its option; empty when it is right.
QString valueError(const OptionSpec& option, const std::optional<QString>& value)
{
    switch (option.value) {
    case ValueKind::Number: {
        bool ok = false;
        // A missing value leaves ok false. The value must lie in 0..999, be digits by
        // validateNumberByASCII and be at most 3 characters: "042" passes, while "0042" fails on
        // its length although toInt reads 42.
        const int number = value ? value->toInt(&ok) : -1;
        return !ok || number < 0 || number > 999 || !validateNumberByASCII(*value) || value->size() > 3
            ? CliText::BadNumber
            : QString();
    }
    case ValueKind::Start:
        // Four digits, as the install dialog's field takes them.
        return !value || value->size() != 4 || !validateNumberByASCII(*value) ? CliText::BadStart : QString();
    case ValueKind::WhenTaken:
        // A missing value compares unequal to each word, so it gives BadWhenTaken.
        return value == QLatin1String("skip") || value == QLatin1String("next")
                || value == QLatin1String("replace")
            ? QString()
            : CliText::BadWhenTaken;
    case ValueKind::CsvFile:
        // The report is saved whole by a rename over the name: a device or a FIFO there would be
        // replaced by a regular file.
        if (value && !value->isEmpty()) {
            const QFileInfo target(*value);
            // A dangling link does not exist but is a link, so it is refused; a link to a regular
            // file passes, since isFile follows it.
            const bool newName = !target.exists() && !target.isSymLink();
            return newName || target.isFile() ? QString() : CliText::CsvNotRegular.arg(*value);
        }
        // An empty or missing file name falls through to MissingValue.
        break;
    case ValueKind::Pen:
    case ValueKind::None:
        if (value && !value->isEmpty())
            return {};
        break;
    }
    return CliText::MissingValue.arg(option.name);
}

// Takes the option at `arguments[i]`, and its value (`i` moves past it); its value is checked
// once the command is known, as is whether the command takes it.
void takeOption(const QStringList& arguments, qsizetype& i, ParsedLine& parsed)
{
    const QString& argument = arguments[i];
    // Only a long option is split at '=': "--pen=sdc1" gives name "--pen" and value "sdc1"; a
    // short one is looked up whole.
    const qsizetype equals
        = argument.startsWith(QLatin1String("--")) ? argument.indexOf(QLatin1Char('=')) : -1;
    const QString name = equals < 0 ? argument : argument.left(equals);
    const OptionSpec* option = findOption(name);
    if (!option) {
        // Keeps the first unknown option's message, and the walk goes on.
        if (parsed.error.isEmpty())
            parsed.error = CliText::UnknownOption.arg(name);
        return;
    }
    std::optional<QString> value;
    if (equals >= 0)
        value = argument.mid(equals + 1);
    else if (option->value != ValueKind::None && i + 1 < arguments.size())
        value = arguments[++i];
    parsed.given.append({ name, value });
}

// Why the options given, in their order, make no sense for the command; empty when they do.
QString optionsError(ParsedLine& parsed)
{
    Invocation& call = parsed.call;
    // Every name is checked before any value, so an option the command does not take is reported
    // before another option's bad value.
    for (const auto& [name, value] : parsed.given)
        if (!call.command->takes(name))
            return CliText::NotTaken.arg(call.command->name, name);
    for (const auto& [name, value] : parsed.given) {
        const OptionSpec* option = findOption(name);
        // operator[] creates the entry, so a flag is recorded with an empty list, which is what
        // has() looks for.
        QStringList& given = call.options[name];
        if (option->value == ValueKind::None) {
            if (value)
                return CliText::NoValueTaken.arg(name);
            continue;
        }
        if (const QString wrong = valueError(*option, value); !wrong.isEmpty())
            return wrong;
        // A repeated flag passes; a repeated value option passes only when repeatable.
        if (!given.isEmpty() && !option->repeatable)
            return CliText::GivenTwice.arg(name);
        given.append(*value);
    }
    return {};
}

// What the table says of the command's options and arguments.
QString commandError(ParsedLine& parsed)
{
    if (const QString wrong = optionsError(parsed); !wrong.isEmpty())
        return wrong;
    const Invocation& call = parsed.call;
    const CommandSpec& command = *call.command;
    if (call.arguments.size() < command.minArguments)
        return command.missingArguments;
    // maxArguments -1 allows any number. ExtraArgument names the first word past the limit: with a
    // limit of 1 and arguments [a, b], it names "b".
    if (command.maxArguments >= 0 && call.arguments.size() > command.maxArguments)
        return CliText::ExtraArgument.arg(call.arguments.value(command.maxArguments));
    // Checked only after the options and arguments passed.
    if (call.has(CliOption::Pen) && call.has(CliOption::All))
        return CliText::PenOrAll;
    return command.check ? command.check(call) : QString();
}

}

ParsedLine parseCommandLine(const QStringList& arguments)
{
    ParsedLine parsed;
    Invocation& call = parsed.call;
    // After "--", every word is an argument, even one starting with '-'.
    bool onlyArguments = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // A lone "-" counts as an argument, not as an option.
        if (onlyArguments || argument == QLatin1String("-") || !argument.startsWith(QLatin1Char('-'))) {
            if (call.command) {
                call.arguments.append(argument);
                continue;
            }
            // The first word that is no option names the command, before or after the options.
            call.command = findCommand(argument);
            if (!call.command) {
                parsed.error = CliText::UnknownCommand.arg(argument);
                parsed.unknownCommand = true;
                // The words after it are not read, so a --help later on the line is not seen.
                return parsed;
            }
        } else if (argument == QLatin1String("--")) {
            onlyArguments = true;
        } else if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            call.help = true;
        } else if (argument == QLatin1String("-v") || argument == QLatin1String("--version")) {
            call.version = true;
        } else {
            takeOption(arguments, i, parsed);
        }
    }
    // Help and version skip the command checks; an unknown option's error still stops here.
    if (!parsed.error.isEmpty() || call.help || call.version)
        return parsed;
    parsed.error = call.command ? commandError(parsed) : CliText::NoCommand;
    return parsed;
}
