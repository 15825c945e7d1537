#include "VeltoMac/settings/GeneralPane.h"

namespace velto {

std::string GeneralPane::versionLabel(const std::optional<std::string>& shortVersion,
                                      const std::optional<std::string>& build) {
    return "Velto " + shortVersion.value_or("?") + " (" + build.value_or("?") + ")";
}

std::string GeneralPane::versionLabel() {
    std::optional<std::string> shortVersion;
    std::optional<std::string> build;
#ifdef VELTO_SHORT_VERSION
    if (std::string_view(VELTO_SHORT_VERSION).size() > 0) shortVersion = VELTO_SHORT_VERSION;
#endif
#ifdef VELTO_BUILD_VERSION
    if (std::string_view(VELTO_BUILD_VERSION).size() > 0) build = VELTO_BUILD_VERSION;
#endif
    return versionLabel(shortVersion, build);
}

} // namespace velto
