// penshelf eject: the pen, or every pen, through udisks2.
#include "CliSession.h"
#include "Commands.h"
#include "Texts.h"

#include <QJsonArray>

namespace {

// Ejects one pen into `shown`; the pen's status, or Interrupted.
int ejectPen(CliSession& cli, const QString& bsdName, bool json, QJsonObject& shown)
{
    // Named before the eject: an ejected pen leaves the session.
    shown = cli.penObject(bsdName);
    // Records the outcome in the pen's JSON object and turns it into a status. Failure text always
    // goes to stderr, while success text goes to stdout only outside JSON mode, so stdout stays a
    // single JSON document.
    const auto said = [&shown, json](bool ejected, const QString& text) {
        shown.insert(QStringLiteral("ejected"), ejected);
        shown.insert(QStringLiteral("result"), text);
        if (!ejected)
            printErr(text);
        else if (!json)
            printOut(text);
        return ejected ? CliStatus::Done : CliStatus::Failed;
    };
    const auto ejected = answer<bool>();
    // The handler keeps its own copy of the answer handle and writes through it. It takes only the
    // result whose name matches this pen, because the signal reports whichever pen finished.
    const QMetaObject::Connection finished = QObject::connect(&cli.session(), &PenSession::ejectFinished,
        &cli.session(), [ejected, bsdName](const QString& name, bool done) {
            if (name == bsdName)
                *ejected = done;
        });
    const PenSession::EjectStart start = cli.session().eject(bsdName);
    // On a refusal the handler is disconnected before returning, so it cannot outlive this call.
    if (start == PenSession::EjectStart::Refused) {
        QObject::disconnect(finished);
        return said(false, AppText::EjectFailed);
    }
    // A started eject and one that has to wait are announced with different texts.
    printErr(start == PenSession::EjectStart::Started ? AppText::Ejecting : AppText::EjectWaits);
    // The wait can end before the answer arrives; an answer still empty afterwards is read as an
    // interruption.
    cli.waitForWork([&ejected] { return ejected->has_value(); });
    // Disconnected on every path, so a late ejectFinished for this pen writes nothing.
    QObject::disconnect(finished);
    if (!ejected->has_value())
        return CliStatus::Interrupted;
    return **ejected ? said(true, AppText::Ejected) : said(false, AppText::EjectFailed);
}

// Each pen chosen by cli.pens (which may already set `status`) is ejected in turn, and the worst
// status is kept. The first interrupted pen ends the command at once and prints no JSON. The JSON
// document is printed once at the end, and only when there was at least one pen.
int runEject(CliSession& cli, const Invocation& call)
{
    int status = CliStatus::Done;
    const QStringList pens = cli.pens(call, &status);
    const bool json = call.has(CliOption::Json);
    QJsonArray ejected;
    for (const QString& bsdName : pens) {
        if (call.has(CliOption::All) && !json)
            printOut(cli.heading(bsdName));
        QJsonObject shown;
        const int pen = ejectPen(cli, bsdName, json, shown);
        if (pen == CliStatus::Interrupted)
            return cli.interrupted();
        status = worse(status, pen);
        ejected.append(shown);
    }
    if (json && !pens.isEmpty())
        printJson({ { QStringLiteral("pens"), ejected } });
    return status;
}

}

CommandSpec ejectCommand()
{
    CommandSpec command;
    command.name = QStringLiteral("eject");
    command.options = QStringList { CliOption::Pen, CliOption::All, CliOption::Json };
    command.summary = CliText::AboutEject;
    command.details = CliText::EjectDetails;
    command.run = &runEject;
    return command;
}
