// penshelf pens: the pens plugged in.
#include "CliSession.h"
#include "Commands.h"
#include "Texts.h"

#include <QJsonArray>

namespace {

// JSON mode collects each pen's object plus its model. Text mode prints one row per pen: serial or
// "-", device, volume or the unmounted text, label, and model. The command always ends Done.
int runPens(CliSession& cli, const Invocation& call)
{
    const PenSession& session = cli.session();
    const bool json = call.has(CliOption::Json);
    QJsonArray pens;
    for (const auto& [bsdName, record] : session.pens()) {
        QJsonObject pen = cli.penObject(bsdName);
        pen.insert(QStringLiteral("model"), record.selectorText());
        if (json) {
            pens.append(pen);
            continue;
        }
        const QString volume = session.volumeOf(bsdName);
        printOut(tableLine({ record.serialText().isEmpty() ? QStringLiteral("-") : record.serialText(),
            pen[QStringLiteral("device")].toString(), volume.isEmpty() ? CliText::Unmounted : volume,
            pen[QStringLiteral("label")].toString(), record.selectorText() }));
    }
    // With no pens, JSON still prints an empty array, while text mode prints the no-pen message to
    // stderr.
    if (json)
        printJson({ { QStringLiteral("pens"), pens } });
    else if (session.pens().empty())
        printErr(AppText::NoPen);
    return CliStatus::Done;
}

}

CommandSpec pensCommand()
{
    CommandSpec command;
    command.name = QStringLiteral("pens");
    command.options = QStringList { CliOption::Json };
    command.summary = CliText::AboutPens;
    command.details = CliText::PensDetails;
    command.run = &runPens;
    return command;
}
