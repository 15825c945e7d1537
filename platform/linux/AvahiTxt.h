#pragma once

// TXT records to and from Avahi's string lists, in wire order.

#include "net/TxtRecord.h"

#include <avahi-common/strlst.h>
#include <memory>

namespace velto {

struct AvahiStringListFree {
    void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using AvahiStringListPtr = std::unique_ptr<AvahiStringList, AvahiStringListFree>;

AvahiStringListPtr toAvahiStringList(const TxtRecord& record);
TxtRecord fromAvahiStringList(AvahiStringList* list);

} // namespace velto
