// Time from a process's start to its main window's first frame: the program against a Qt
// "hello world" (a QMainWindow with one label), in the same run, alternately, each started the
// same way. Each process prints when its first frame was drawn (PENSHELF_FIRST_FRAME_EXIT) and
// quits at once.
//
//   penshelf_bench_startup [--program PATH] [--runs N] [--platform NAME]
//
// PATH is the program (default: app/penshelf beside this benchmark's folder), N the runs of each
// (default 15), NAME the Qt platform plugin (default offscreen; xcb under xvfb-run). Medians
// are compared; the goal is the program within 1.2 times the hello world.

#include "FirstFrame.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

qint64 monotonicNs()
{
    struct timespec now { };
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

int helloWorld(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("Hello, world")));
    window.show();
    exitAfterFirstFrameIfAsked(&window);
    return app.exec();
}

// Milliseconds from the start of the process to its first frame; negative when it failed.
double firstFrameMs(const QString& program, const QStringList& arguments, const QString& platform)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PENSHELF_FIRST_FRAME_EXIT"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    const qint64 started = monotonicNs();
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return -1;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (line.startsWith("first frame "))
            return (line.mid(12).toLongLong() - started) / 1e6;
    }
    std::fprintf(stderr, "%s printed no first frame: %s\n", qPrintable(program),
        process.readAllStandardError().constData());
    return -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--hello") == 0)
        return helloWorld(argc, argv);

    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    QString program = QFileInfo(app.applicationDirPath() + QStringLiteral("/../app/penshelf")).absoluteFilePath();
    QString platform = QStringLiteral("offscreen");
    int runs = 15;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString value = arguments.value(i + 1);
        if (arguments[i] == QLatin1String("--program"))
            program = value, ++i;
        else if (arguments[i] == QLatin1String("--runs"))
            runs = std::max(1, value.toInt()), ++i;
        else if (arguments[i] == QLatin1String("--platform"))
            platform = value, ++i;
        else {
            std::fprintf(stderr, "usage: penshelf_bench_startup [--program PATH] [--runs N] [--platform NAME]\n");
            return 2;
        }
    }
    std::printf("program %s, platform %s, %d runs each\n", qPrintable(program), qPrintable(platform), runs);

    // One of each first, unmeasured: the libraries and plugins come into the page cache.
    firstFrameMs(program, {}, platform);
    firstFrameMs(app.applicationFilePath(), { QStringLiteral("--hello") }, platform);
    std::vector<double> programMs, helloMs;
    for (int run = 0; run < runs; ++run) {
        const double p = firstFrameMs(program, {}, platform);
        const double h = firstFrameMs(app.applicationFilePath(), { QStringLiteral("--hello") }, platform);
        if (p < 0 || h < 0)
            return 1;
        programMs.push_back(p);
        helloMs.push_back(h);
        std::printf("run %2d: program %7.1f ms, hello world %7.1f ms\n", run + 1, p, h);
    }
    const double p = median(programMs);
    const double h = median(helloMs);
    std::printf("\n| start to first frame | median (ms) | min (ms) | max (ms) |\n|---|---:|---:|---:|\n");
    std::printf("| penshelf | %.1f | %.1f | %.1f |\n", p, *std::min_element(programMs.begin(), programMs.end()),
        *std::max_element(programMs.begin(), programMs.end()));
    std::printf("| hello world | %.1f | %.1f | %.1f |\n", h, *std::min_element(helloMs.begin(), helloMs.end()),
        *std::max_element(helloMs.begin(), helloMs.end()));
    std::printf("\nratio %.2f (goal at most 1.20)\n", h > 0 ? p / h : 0);
    return 0;
}
