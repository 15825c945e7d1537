#pragma once

#include "VeltoMacKit/HubSeams.h"

#include <filesystem>
#include <string>

namespace velto {

// The process-wide phone log drain, as the hub starts it.
class SharedLogDrain final : public LogDrainSeam {
public:
    void start() override;
    std::string logFileText() const override;

    // The path with the home folder written as "~".
    static std::string homeRelative(const std::filesystem::path& path, const std::filesystem::path& home);
};

// The process-wide path experiment recorder, armed by its environment variable on first use.
class SharedPathExperiment final : public ExperimentSeam {
public:
    bool isActive() override;
    std::optional<std::string> lanIPv4() override;
};

} // namespace velto
