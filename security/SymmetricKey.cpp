#include "security/SymmetricKey.h"

#include <ostream>

namespace velto {

void PrintTo(const SymmetricKey&, std::ostream* os) {
    *os << "<redacted>";
}
std::ostream& operator<<(std::ostream& os, const SymmetricKey&) {
    return os << "<redacted>";
}

} // namespace velto
