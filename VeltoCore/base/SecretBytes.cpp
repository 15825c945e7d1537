#include "VeltoCore/base/SecretBytes.h"

#include <ostream>

namespace velto {

void PrintTo(const SecretBytes& bytes, std::ostream* os) {
    *os << "<" << bytes.size() << " secret bytes>";
}

} // namespace velto
