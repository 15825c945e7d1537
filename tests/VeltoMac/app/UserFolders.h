#pragma once

// The real program started as a user would start it, on the test's display, in folders of a test's own.

#include "tests/VeltoMac/app/AppTestEnvironment.h"

#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace velto::test {

// A user's folders for the program: its XDG folders and an owner-only runtime folder under `root`, and no
// session bus.
struct UserFolders {
    explicit UserFolders(const std::filesystem::path& root)
        : root(root) {
        namespace fs = std::filesystem;
        for (const auto& folder : {root, runtime}) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all);
        }
        std::ofstream(root / "lsan.supp") << kQtLeakSuppressions;
    }
    std::filesystem::path root;
    std::filesystem::path runtime = root / "run";
    std::filesystem::path state = root / "state";
    std::filesystem::path config = root / "config";
    std::filesystem::path data = root / "data";

    // Starts the program with `arguments` after its ready file's; `adjust` changes its environment last.
    void start(QProcess& program, const std::filesystem::path& ready, QStringList arguments = {},
               const std::function<void(QProcessEnvironment&)>& adjust = {}) const {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LSAN_OPTIONS",
                           QString::fromStdString("suppressions=" + (root / "lsan.supp").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        environment.insert("XDG_STATE_HOME", QString::fromStdString(state.string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString(data.string()));
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        if (adjust) adjust(environment);
        program.setProcessEnvironment(environment);
        program.start(VELTO_APP_PROGRAM,
                      QStringList{"--ready-file", QString::fromStdString(ready.string())} + arguments);
    }
};

// Stops the program with SIGTERM, and kills it when that does not end it within 30 seconds.
inline void stop(QProcess& program) {
    if (program.state() == QProcess::NotRunning) return;
    program.terminate();
    if (!program.waitForFinished(30000)) program.kill();
    program.waitForFinished(10000);
}

// Ends the program with SIGTERM, as a session's end does, and checks that it ended in order: by itself within
// 30 seconds, with status 0, not by the stop's deadline. What it printed meanwhile is added to `log`.
inline void expectStopsInOrder(QProcess& program, QByteArray& log) {
    program.terminate();
    const bool ended = program.waitForFinished(30000);
    if (!ended) program.kill();
    program.waitForFinished(10000);
    log += program.readAllStandardOutput();
    const std::string errors = program.readAllStandardError().toStdString();
    EXPECT_TRUE(ended) << errors;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(program.exitCode(), 0) << errors;
    EXPECT_EQ(errors.find("did not end in time"), std::string::npos) << errors;
}

} // namespace velto::test
