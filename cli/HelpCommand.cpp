// penshelf help [COMMAND]: the help, of all or of one command.
#include "CliSession.h"
#include "Commands.h"
#include "Texts.h"

namespace {

// The command's check hook, where an empty string means accepted. No argument or a name
// findCommand resolves passes; otherwise the unknown-command text gets the name filled in.
QString knownCommand(const Invocation& call)
{
    if (call.arguments.isEmpty() || findCommand(call.arguments.first()))
        return {};
    return CliText::UnknownCommand.arg(call.arguments.first());
}

int runHelp(CliSession&, const Invocation& call)
{
    // With no argument, or a name findCommand does not resolve, the general help is printed.
    const CommandSpec* command = call.arguments.isEmpty() ? nullptr : findCommand(call.arguments.first());
    printOut(command ? commandHelp(*command) : generalHelp());
    return CliStatus::Done;
}

}

CommandSpec helpCommand()
{
    CommandSpec command;
    command.name = QStringLiteral("help");
    command.arguments = CliText::CommandArgument;
    command.argumentKind = ArgumentKind::Command;
    command.maxArguments = 1;
    command.summary = CliText::AboutHelp;
    command.details = CliText::HelpDetails;
    command.run = &runHelp;
    command.usesPens = false;
    command.check = &knownCommand;
    return command;
}
