#include "AppDelegate.h"
#include "CommandLine.h"
#include "FirstFrame.h"

#include <QApplication>
#include "Texts.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QTranslator>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication::setApplicationName(QStringLiteral("penshelf"));
    QApplication::setApplicationVersion(QStringLiteral(PENSHELF_VERSION));

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Package files (a file manager's "Open with") open the window, which installs them; a
    // command runs on the pens' session without a window: a core application needs no display.
    const QStringList given = arguments.mid(1);
    const bool packageFiles = isPackageFileArguments(given);
    if (!packageFiles && isCommandLine(given)) {
        QCoreApplication app(argc, argv);
        return runCommandLine(app.arguments().mid(1));
    }

    // --help and --version are answered before QApplication exists: they need no display.
    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("点读笔管理: manages the book packages on a point-reading pen.\n\n") + commandLineHelp());
    const QCommandLineOption helpOption({ QStringLiteral("h"), QStringLiteral("help") },
        QStringLiteral("Displays help on commandline options."));
    const QCommandLineOption versionOption(
        { QStringLiteral("v"), QStringLiteral("version") }, QStringLiteral("Displays version information."));
    options.addOption(helpOption);
    options.addOption(versionOption);
    // Qt's own options (-platform, -style, ...) are unknown here; QApplication takes them below.
    options.parse(arguments);
    if (options.isSet(helpOption) || options.isSet(versionOption)) {
        // The help text names the program from the application object; a core one needs no display.
        QCoreApplication textOnly(argc, argv);
        if (options.isSet(helpOption))
            options.showHelp();
        options.showVersion();
    }

    // Without a display the toolkit would abort: say so instead, and point at the commands.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && !arguments.contains(QLatin1String("-platform"))) {
        std::fputs(qPrintable(AppText::NoDisplay + QLatin1Char('\n')), stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral(PENSHELF_APP_ID));
    // What is left after QApplication removed its own options must be ours.
    options.process(app);

    AppDelegate controller;
    controller.window()->show();
    if (packageFiles) {
        QStringList files;
        for (const QString& file : options.positionalArguments())
            files.append(QFileInfo(file).absoluteFilePath());
        controller.openPackages(files);
    }
    exitAfterFirstFrameIfAsked(controller.window());

    // What the first frame does not need comes after it: the icon (the first frame shows none,
    // and the image plugins load to tell whether SVG can be read), the toolkit's Chinese texts
    // (only its own dialogs use them), the USB monitoring with the lookup of the pens plugged in
    // at launch, and the choosers.
    QTranslator toolkitTexts;
    afterFirstFrame(controller.window(), [&controller, &toolkitTexts] {
        // The drawing scales to any size a desktop asks for where Qt's SVG support is
        // installed; the rendered sizes serve without it.
        QIcon icon;
        if (QImageReader::supportedImageFormats().contains("svg"))
            icon.addFile(QStringLiteral(":/icons/scalable.svg"));
        for (int size : { 16, 24, 32, 48, 64, 128, 256 })
            icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
        QApplication::setWindowIcon(icon);

        // Every text of the program is Chinese; the toolkit's own dialogs (the file chooser)
        // follow.
        if (toolkitTexts.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QApplication::installTranslator(&toolkitTexts);

        controller.applicationDidFinishLaunching();
        controller.prepareChoosers();
    });
    return app.exec();
}
