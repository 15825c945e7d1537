#include "VeltoCore/diagnostics/ProcessResources.h"

#include <mutex>

namespace velto {

namespace {
std::mutex readerMutex;
std::shared_ptr<ProcessResourceReader>& readerSlot() {
    static std::shared_ptr<ProcessResourceReader> reader;
    return reader;
}
std::shared_ptr<ProcessResourceReader> currentReader() {
    std::lock_guard lock(readerMutex);
    return readerSlot();
}
} // namespace

std::shared_ptr<ProcessResourceReader>
ProcessResources::setReader(std::shared_ptr<ProcessResourceReader> reader) {
    std::lock_guard lock(readerMutex);
    std::swap(readerSlot(), reader);
    return reader;
}

ResourceSample ProcessResources::sample() {
    const auto reader = currentReader();
    if (!reader) return {};
    ResourceSample s;
    s.footprintBytes = reader->footprintBytes();
    s.cpuSeconds = reader->cpuSeconds();
    return s;
}

std::optional<int64_t> ProcessResources::footprintBytes() {
    const auto reader = currentReader();
    return reader ? reader->footprintBytes() : std::nullopt;
}

std::optional<double> ProcessResources::cpuSeconds() {
    const auto reader = currentReader();
    return reader ? reader->cpuSeconds() : std::nullopt;
}

} // namespace velto
