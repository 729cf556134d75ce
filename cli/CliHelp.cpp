// The help, the usage lines and the completion, made from the command table.
#include "CommandTable.h"

#include "Texts.h"

namespace {

// Columns as a terminal shows them: a Chinese character takes two.
int displayWidth(const QString& text)
{
    int width = 0;
    // Every character from U+2E80 up counts two columns, all below one; e.g. two Latin letters and
    // two Chinese characters give 2 + 4 = 6.
    for (const QChar c : text)
        width += c.unicode() >= 0x2E80 ? 2 : 1;
    return width;
}

// "  left      right", the right sides of a list lined up.
QString row(const QString& left, const QString& right, int column)
{
    const QString indented = QStringLiteral("  ") + left;
    // At least two spaces always separate the sides; e.g. with column 30 an indented left of 12
    // columns gets 18 spaces, while one of 29 columns still gets 2.
    const int padding = std::max(2, column - displayWidth(indented));
    return indented + QString(padding, QLatin1Char(' ')) + right;
}

QString optionShown(const OptionSpec& option)
{
    return option.valueName.isEmpty() ? option.name : option.name + QLatin1Char(' ') + option.valueName;
}

const QString HelpOption = QStringLiteral("-h, --help");
const QString VersionOption = QStringLiteral("-v, --version");
constexpr int Column = 30;

}

QString usageLine(const CommandSpec& command)
{
    QStringList parts { QStringLiteral("penshelf"), command.name };
    if (!command.arguments.isEmpty())
        parts.append(command.arguments);
    // One pen or every pen: shown as the choice it is.
    const bool penOrAll = command.takes(CliOption::Pen) && command.takes(CliOption::All);
    // When both are taken, the All option gets no entry of its own and is appended to the Pen
    // entry after a bar.
    for (const QString& name : command.options) {
        if (penOrAll && name == CliOption::All)
            continue;
        // findOption is dereferenced unchecked, so every name in a command's options must be in
        // the option table.
        const OptionSpec* option = findOption(name);
        QString shown = optionShown(*option);
        if (penOrAll && name == CliOption::Pen)
            shown += QStringLiteral(" | ") + CliOption::All;
        // A repeatable option is marked with three dots after its brackets.
        parts.append(QLatin1Char('[') + shown + QLatin1Char(']')
            + (option->repeatable ? QStringLiteral("...") : QString()));
    }
    return parts.join(QLatin1Char(' '));
}

QString commandHelp(const CommandSpec& command)
{
    QStringList lines { CliText::UsageLine.arg(usageLine(command)), QString(), command.summary };
    if (!command.details.isEmpty())
        lines.append(command.details);
    lines.append(QString());
    lines.append(CliText::HelpOptions);
    for (const QString& name : command.options) {
        const OptionSpec* option = findOption(name);
        lines.append(row(optionShown(*option), option->summary, Column));
    }
    lines.append(row(HelpOption, CliText::AboutHelpOption, Column));
    lines.append(QString());
    // The JSON note is added only for commands that take the JSON option.
    if (command.takes(CliOption::Json))
        lines.append(CliText::HelpJson);
    lines.append(CliText::HelpStatusesMore);
    return lines.join(QLatin1Char('\n'));
}

QString generalHelp()
{
    QStringList lines { CliText::HelpUsage, CliText::HelpWindow, QString(), CliText::HelpCommands };
    for (const CommandSpec& command : commands()) {
        const QString shown = command.arguments.isEmpty()
            ? command.name
            : command.name + QLatin1Char(' ') + command.arguments;
        lines.append(row(shown, command.summary, Column));
    }
    lines.append(QString());
    lines.append(CliText::HelpOptions);
    lines.append(row(HelpOption, CliText::AboutHelpOption, Column));
    lines.append(row(VersionOption, CliText::AboutVersionOption, Column));
    // Each option line ends with the names of the commands that take it, joined with the
    // ideographic comma.
    for (const OptionSpec& option : commandOptions()) {
        QStringList takers;
        for (const CommandSpec& command : commands())
            if (command.takes(option.name))
                takers.append(command.name);
        lines.append(row(optionShown(option),
            option.summary + CliText::UsedBy.arg(takers.join(QStringLiteral("、"))), Column));
    }
    lines << QString() << CliText::HelpNotes << QString() << CliText::HelpStatuses << QString()
          << CliText::HelpMore;
    return lines.join(QLatin1Char('\n'));
}

namespace {

QStringList valueWords(ValueKind kind)
{
    // Only pen, when-taken and CSV values have completion words; a number, a start or no value
    // gives none.
    switch (kind) {
    case ValueKind::Pen:
        return { QStringLiteral(":pens") };
    case ValueKind::WhenTaken:
        return { QStringLiteral("skip"), QStringLiteral("next"), QStringLiteral("replace") };
    case ValueKind::CsvFile:
        return { QStringLiteral(":csv") };
    case ValueKind::Number:
    case ValueKind::Start:
    case ValueKind::None:
        break;
    }
    return {};
}

QStringList commandNames()
{
    QStringList names;
    for (const CommandSpec& command : commands())
        names.append(command.name);
    return names;
}

// The command's options not given yet (a repeatable one again), without the other of --pen and --all.
QStringList optionsLeft(const CommandSpec& command, const QStringList& given)
{
    QStringList left;
    for (const QString& name : command.options) {
        // The Pen option is withheld once All is given and the reverse, since they are
        // alternatives.
        const bool excluded = (name == CliOption::Pen && given.contains(CliOption::All))
            || (name == CliOption::All && given.contains(CliOption::Pen));
        if (!excluded && (!given.contains(name) || findOption(name)->repeatable))
            left.append(name);
    }
    return left;
}

}

QStringList completionWords(const QStringList& words)
{
    // The last word is the one being completed; only the words before it are parsed.
    const QString current = words.isEmpty() ? QString() : words.last();
    const CommandSpec* command = nullptr;
    const OptionSpec* awaiting = nullptr; // the option whose value comes next
    QStringList given;
    bool onlyArguments = false;
    for (const QString& word : words.mid(0, words.size() - 1)) {
        // A word right after a value-taking option is its value and is skipped whatever it looks
        // like.
        if (awaiting) {
            awaiting = nullptr;
        } else if (onlyArguments || word == QLatin1String("-") || !word.startsWith(QLatin1Char('-'))) {
            // The first non-option word names the command; later ones, a lone dash and every word
            // after a double dash are arguments.
            if (!command)
                command = findCommand(word);
        } else if (word == QLatin1String("--")) {
            onlyArguments = true;
        } else if (const OptionSpec* option = findOption(word)) {
            given.append(word);
            if (option->value != ValueKind::None)
                awaiting = option;
        }
    }
    // If the last complete word was an option still awaiting its value, that option's value words
    // are offered.
    if (awaiting)
        return valueWords(awaiting->value);
    if (!command)
        return commandNames() << QStringLiteral("--help") << QStringLiteral("--version");
    // After a double dash a word starting with a dash is an argument, so options are no longer
    // offered.
    if (current.startsWith(QLatin1Char('-')) && !onlyArguments)
        return optionsLeft(*command, given);
    // Otherwise the command's argument kind decides; e.g. a folder argument returns :dirs.
    switch (command->argumentKind) {
    case ArgumentKind::PackageFiles:
        return { QStringLiteral(":packages") };
    case ArgumentKind::Folder:
        return { QStringLiteral(":dirs") };
    case ArgumentKind::Command:
        return commandNames();
    case ArgumentKind::None:
        break;
    }
    return {};
}
