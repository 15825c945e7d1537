#pragma once

// The fakes and the virtual clock every publisher test runs on.

#include "VeltoCore/wire/PacketCodec.h"
#include "VeltoCore/wire/ProtocolError.h"
#include "VeltoMacKit/surfaces/SurfacePorts.h"
#include "tests/support/FakeAppBundles.h"
#include "tests/support/FakeAudioDevices.h"
#include "tests/support/SurfaceFakes.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>
#include <memory>

namespace velto::test {

struct SurfaceHarness {
    VirtualTime vt;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAppBundles> bundles = std::make_shared<FakeAppBundles>();
    std::shared_ptr<FakeKeyIcons> icons = std::make_shared<FakeKeyIcons>();
    std::shared_ptr<FakeDesktopDock> dock = std::make_shared<FakeDesktopDock>();
    std::shared_ptr<FakeAudioDevices> audio = std::make_shared<FakeAudioDevices>();
    std::shared_ptr<FakeAudioCaptureClients> capture = std::make_shared<FakeAudioCaptureClients>();

    SurfacePorts ports() {
        SurfacePorts p;
        p.mainExecutor = vt.io.get_executor();
        p.clock = std::shared_ptr<SleepClock>(std::shared_ptr<void>(), &vt.clock);
        p.workspace = workspace;
        p.bundles = bundles;
        p.icons = icons;
        p.dock = dock;
        p.audio = audio;
        p.capture = capture;
        return p;
    }

    // An installed application: its file "/apps/<name>.desktop", identifier "org.example.<name>".
    static std::string path(const std::string& name) { return "/apps/" + name + ".desktop"; }
    static std::string id(const std::string& name) { return "org.example." + name; }
    void install(const std::string& name) {
        bundles->files[path(name)] = AppBundles::Bundle{id(name), std::nullopt, std::nullopt, name};
        bundles->installed[id(name)] = path(name);
    }
    void uninstall(const std::string& name) {
        bundles->files.erase(path(name));
        bundles->installed.erase(id(name));
    }

    // The message as the phone reads it, through the wire codec. One the phone would refuse fails the test
    // where it was sent.
    template <typename Message> static Message readByPhone(const Message& message) {
        const auto bytes = PacketCodec::encode(Packet{1, 0, Payload(message)}, WireFormat::version);
        try {
            return std::get<Message>(PacketCodec::decode(bytes).payload);
        } catch (const ProtocolError& e) {
            ADD_FAILURE() << "the phone refuses the message: " << e.description();
            return message;
        }
    }

    // One second of the publishers' polls, once the tasks just started have reached their sleeps.
    void tick() {
        vt.runUntilIdle();
        vt.clock.advance(std::chrono::seconds(1));
    }
};

} // namespace velto::test
