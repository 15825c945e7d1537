#pragma once

// An answer asked of something outside this process (a keyring, a file, a service on the bus): found, with
// the value; absent, a definite no; or cannot tell, with why. Only "absent" may remove, forget or refuse
// anything: a caller told "cannot tell" keeps what it knew and says why where the user looks.

#include <cassert>
#include <concepts>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace velto {

// Why an answer could not be had, in the words the user is told.
struct CannotTell {
    std::string why;
    // The answer is there but kept back (items in a locked keyring): unlocking it would tell.
    bool withheld = false;
    // More than one answer is there, and they differ (two copies of one item holding different secrets): a
    // new answer written over them settles it.
    bool conflicting = false;
    bool operator==(const CannotTell&) const = default;
};

template <typename T> class Lookup {
public:
    // Cannot tell, until it has been asked.
    Lookup()
        : value_(std::in_place_index<2>, CannotTell{"not asked yet"}) {}
    static Lookup found(T value) { return Lookup(Value(std::in_place_index<0>, std::move(value))); }
    static Lookup absent() { return Lookup(Value(std::in_place_index<1>, Absent{})); }
    static Lookup unknown(CannotTell why) { return Lookup(Value(std::in_place_index<2>, std::move(why))); }
    static Lookup unknown(std::string why, bool withheld = false) {
        return unknown(CannotTell{std::move(why), withheld});
    }

    bool isFound() const { return value_.index() == 0; }
    bool isAbsent() const { return value_.index() == 1; }
    bool isUnknown() const { return value_.index() == 2; }

    const T& value() const& {
        assert(isFound());
        return std::get<0>(value_);
    }
    T& value() & {
        assert(isFound());
        return std::get<0>(value_);
    }
    T&& value() && {
        assert(isFound());
        return std::get<0>(std::move(value_));
    }
    const T* operator->() const { return &value(); }
    const T& operator*() const& { return value(); }
    // Why it cannot tell; only for an unknown answer.
    const CannotTell& problem() const {
        assert(isUnknown());
        return std::get<2>(value_);
    }

    bool operator==(const Lookup&) const = default;
    // Found, and that value.
    friend bool operator==(const Lookup& lookup, const T& value) requires std::equality_comparable<T> {
        return lookup.isFound() && lookup.value() == value;
    }

    friend void PrintTo(const Lookup& lookup, std::ostream* os) {
        if (lookup.isAbsent()) {
            *os << "absent";
        } else if (lookup.isUnknown()) {
            *os << "cannot tell (" << lookup.problem().why
                << (lookup.problem().withheld ? ", withheld)" : ")");
        } else if constexpr (requires(const T& t) { PrintTo(t, os); }) {
            *os << "found ";
            PrintTo(lookup.value(), os);
        } else {
            *os << "found";
        }
    }

private:
    struct Absent {
        bool operator==(const Absent&) const = default;
    };
    using Value = std::variant<T, Absent, CannotTell>;
    explicit Lookup(Value value)
        : value_(std::move(value)) {}

    Value value_;
};

} // namespace velto
