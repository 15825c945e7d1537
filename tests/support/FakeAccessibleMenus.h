#pragma once

#include "VeltoMacKit/actions/AccessibleMenus.h"

#include <map>

namespace velto::test {

// A menu tree in memory, laid out as the accessibility interface shows it: a menu-bar item or submenu item
// has one child, its menu, whose children are the entries.
class FakeAccessibleMenus final : public AccessibleMenus {
public:
    struct Node {
        std::string title;
        std::optional<bool> enabled = true;
        std::optional<KeyEquivalent> key;
        bool refusesPress = false;
        std::vector<std::shared_ptr<Node>> children;
        int presses = 0;
    };
    using NodeRef = std::shared_ptr<Node>;

    static NodeRef item(std::string title, std::optional<bool> enabled = true) {
        auto n = std::make_shared<Node>();
        n->title = std::move(title);
        n->enabled = enabled;
        return n;
    }
    // An item that opens a menu of `entries`.
    static NodeRef menu(std::string title, std::vector<NodeRef> entries) {
        auto opened = std::make_shared<Node>();
        opened->children = std::move(entries);
        auto n = item(std::move(title));
        n->children = {opened};
        return n;
    }

    static NodeRef bar(std::vector<NodeRef> items) {
        auto n = item("");
        n->children = std::move(items);
        return n;
    }

    // The menu bar of a process; a process without one has no menu bar.
    std::map<int32_t, NodeRef> bars;
    std::vector<std::chrono::milliseconds> timeouts;

    ElementRef menuBar(int32_t processID, std::chrono::milliseconds timeout) override {
        timeouts.push_back(timeout);
        const auto found = bars.find(processID);
        return found == bars.end() ? nullptr : wrap(found->second);
    }
    std::vector<ElementRef> children(const ElementRef& element) override {
        std::vector<ElementRef> out;
        for (const auto& c : node(element)->children)
            out.push_back(wrap(c));
        return out;
    }
    ElementRef menuOf(const ElementRef& item) override {
        const auto& c = node(item)->children;
        return c.empty() ? nullptr : wrap(c.front());
    }
    std::string title(const ElementRef& element) override { return node(element)->title; }
    std::optional<bool> isEnabled(const ElementRef& element) override { return node(element)->enabled; }
    std::optional<KeyEquivalent> keyEquivalent(const ElementRef& element) override {
        return node(element)->key;
    }
    bool press(const ElementRef& element) override {
        auto n = node(element);
        if (n->refusesPress) return false;
        ++n->presses;
        return true;
    }

private:
    struct Wrapped final : Element {
        explicit Wrapped(NodeRef n)
            : node(std::move(n)) {}
        NodeRef node;
    };
    static ElementRef wrap(NodeRef n) { return std::make_shared<Wrapped>(std::move(n)); }
    static NodeRef node(const ElementRef& e) { return static_cast<const Wrapped&>(*e).node; }
};

} // namespace velto::test
