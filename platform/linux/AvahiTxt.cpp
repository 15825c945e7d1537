#include "platform/linux/AvahiTxt.h"

#include <string>
#include <vector>

namespace velto {

// Avahi's lists are built by prepending, and it sends and reads them reversed: the string added first is the
// first on the wire, and a received list starts with the first string on the wire.
AvahiStringListPtr toAvahiStringList(const TxtRecord& record) {
    AvahiStringList* list = nullptr;
    for (const std::string& s : record.strings())
        list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return AvahiStringListPtr(list);
}

TxtRecord fromAvahiStringList(AvahiStringList* list) {
    std::vector<std::string> strings;
    for (AvahiStringList* s = list; s; s = avahi_string_list_get_next(s))
        strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(s)),
                             avahi_string_list_get_size(s));
    return TxtRecord::fromStrings(strings);
}

} // namespace velto
