#pragma once

#include "platform/terminal/TerminalEmulatorView.h"

#include <QTest>

#include "common/TestSupport.h"

// A child of a terminal view that records every byte it is sent to a file,
// in raw mode, so a test sees exactly what the program would read.
struct RawInputRecorder {
    QString file;
    int markers = 0;

    bool start(TerminalEmulatorView& view)
    {
        file = TestSupport::makeTempDir(QStringLiteral("rec")) + QStringLiteral("/in.bin");
        const QString script = QStringLiteral("stty raw -echo; printf READY; exec cat > '%1'").arg(file);
        if (!view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, {}, QString())) return false;
        return QTest::qWaitFor([&] { return view.screenText().contains(QStringLiteral("READY")); }, 60000);
    }
    QByteArray bytes() const { return TestSupport::readFile(file); }

    // Everything received once a fresh marker has arrived, markers as '#'.
    QByteArray waitForMarker(TerminalEmulatorView& view)
    {
        view.send("#");
        ++markers;
        if (!QTest::qWaitFor([&] { return bytes().count('#') == markers; }, 60000)) return "timeout";
        return bytes().chopped(1);
    }
};
