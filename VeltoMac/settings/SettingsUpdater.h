#pragma once

// What the General pane asks of the application's updater: whether it has been started, starting it, its
// automatic-check setting (which the updater keeps across launches) and a check the user asked for, whose
// outcome the updater shows itself.

namespace velto {

class SettingsUpdater {
public:
    virtual ~SettingsUpdater() = default;
    virtual bool started() const = 0;
    virtual void start() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    virtual void checkForUpdates() = 0;
};

} // namespace velto
