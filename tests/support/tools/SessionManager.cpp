// An X session manager for tests: speaks XSMP through libSM, as xsm, gnome-session and ksmserver do, on a
// local ICE socket only. Its first line on stdout is the SESSION_MANAGER value; then it tells what its
// clients do, one line each:
//   registering PREVIOUS  a client asked to register, with its previous id ("-" for none)
//   client ID             a client registered (and was sent its first SaveYourself, as the protocol asks and
//                         gnome-session does); the previous id it gave, where it gave one
//   hint ID N             the client set its RestartStyleHint to N
//   interact ID           the client asked to interact with the user (it is let to at once)
//   queued ID             a logout's SaveYourself waits until the client has answered the one before it
//   done ID SUCCESS       the client answered a SaveYourself
//   timeout ID            the client did not answer a SaveYourself in time; the logout goes on without it
//   die ID                the session manager told the client to die
//   closed ID             the client closed its connection
//   exit                  the session manager ends (--gnome-session, quit)
// It reads commands on stdin:
//   end                   a logout: SaveYourself (global, shutdown, any interaction) to every client (queued
//                         behind one it is still answering), then Die to each once all have answered; with
//                         --gnome-session a second round (no interaction) comes between, as gnome-session
//                         asks once at its query whether the session may end and again at its end
//   die                   Die to every client at once
//   quit                  ends at once, telling no client (as ksmserver does when it shuts down before it has
//                         counted a client that is still registering)
// and ends at the end of stdin.
//   velto-session-manager [--gnome-session MS] [--hold-registration] [--reply-timeout SECONDS]
//   --gnome-session MS    a logout as gnome-session 43 makes it: two rounds of SaveYourself, then Die, and
//                         the manager ends MS milliseconds after its Die, closing every connection
//                         (gnome-session leaves at once once it has told its clients: its connections close
//                         while they stop)
//   --hold-registration   answers no registration (a manager busy shutting down)
//   --reply-timeout S     waits S seconds at most for each SaveYourself's answer (gnome-session: 90)

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// libICE's transports: the stand-in takes no TCP port.
extern "C" int _IceTransNoListen(const char* protocol);

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
    SmsConn connection = nullptr;
    IceConn ice = nullptr;
    std::string id;
    bool saving = false;
    // A logout's SaveYourself waits for the answer to the one before.
    bool queued = false;
    Clock::time_point asked;
    bool gone = false;
};

std::vector<Client*> clients;
bool ending = false;
// With --gnome-session: how long after its Die the manager ends.
std::optional<std::chrono::milliseconds> exitAfterDie;
// Rounds of a logout's SaveYourself still to come once every client has answered the one under way.
int roundsLeft = 0;
bool holdRegistration = false;
std::optional<std::chrono::seconds> replyTimeout;
bool exiting = false;
// When --gnome-session ends it.
std::optional<Clock::time_point> exitAt;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void dieAll() {
    for (Client* client : clients) {
        if (client->gone || client->id.empty()) continue;
        SmsDie(client->connection);
        IceFlush(client->ice);
        say("die " + client->id);
    }
    if (exitAfterDie) exitAt = Clock::now() + *exitAfterDie;
}

void saveYourself(Client* client, Bool shutdown) {
    client->saving = true;
    client->asked = Clock::now();
    if (shutdown)
        SmsSaveYourself(client->connection, SmSaveGlobal, True, SmInteractStyleAny, False);
    else
        SmsSaveYourself(client->connection, SmSaveLocal, False, SmInteractStyleNone, False);
    IceFlush(client->ice);
}

// A logout's SaveYourself to every client; one still answering the one before gets it once it has.
void saveRound() {
    for (Client* client : clients) {
        if (client->gone || client->id.empty()) continue;
        // One SaveYourself at a time: the protocol lets a client answer only the one it has.
        if (client->saving) {
            client->queued = true;
            say("queued " + client->id);
            continue;
        }
        saveYourself(client, True);
    }
}

// A logout's next round, or its Die, goes once no client is still saving.
void dieIfSaved() {
    while (ending) {
        for (const Client* client : clients)
            if (!client->gone && client->saving) return;
        if (roundsLeft > 0) {
            --roundsLeft;
            saveRound();
            continue;
        }
        ending = false;
        dieAll();
    }
}

Status registerClient(SmsConn connection, SmPointer data, char* previousId) {
    auto* client = static_cast<Client*>(data);
    say(std::string("registering ") + (previousId && *previousId ? previousId : "-"));
    if (holdRegistration) return 1;
    char* id = previousId && *previousId ? previousId : SmsGenerateClientID(connection);
    if (!id) return 0;
    client->id = id;
    SmsRegisterClientReply(connection, id);
    if (id != previousId) std::free(id);
    say("client " + client->id);
    // A new client is asked to save its state once at once.
    saveYourself(client, False);
    return 1;
}

void interactRequest(SmsConn connection, SmPointer data, int) {
    say("interact " + static_cast<Client*>(data)->id);
    SmsInteract(connection);
}

void interactDone(SmsConn, SmPointer, Bool) {}

void saveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}

void saveYourselfPhase2Request(SmsConn connection, SmPointer) {
    SmsSaveYourselfPhase2(connection);
}

void saveYourselfDone(SmsConn, SmPointer data, Bool success) {
    auto* client = static_cast<Client*>(data);
    client->saving = false;
    say("done " + client->id + (success ? " 1" : " 0"));
    if (std::exchange(client->queued, false)) return saveYourself(client, True);
    dieIfSaved();
}

// The clients that have not answered in time count as answered, as gnome-session counts them.
void timeOutReplies() {
    if (!replyTimeout) return;
    for (Client* client : clients) {
        if (client->gone || !client->saving || Clock::now() - client->asked < *replyTimeout) continue;
        client->saving = false;
        say("timeout " + client->id);
        if (std::exchange(client->queued, false)) saveYourself(client, True);
    }
    dieIfSaved();
}

void closeConnection(SmsConn connection, SmPointer data, int count, char** reasons) {
    auto* client = static_cast<Client*>(data);
    client->gone = true;
    say("closed " + client->id);
    SmFreeReasons(count, reasons);
    IceSetShutdownNegotiation(SmsGetIceConnection(connection), False);
    IceCloseConnection(SmsGetIceConnection(connection));
    SmsCleanUp(connection);
    dieIfSaved();
}

void setProperties(SmsConn, SmPointer data, int count, SmProp** properties) {
    auto* client = static_cast<Client*>(data);
    for (int i = 0; i < count; ++i) {
        SmProp* property = properties[i];
        if (std::strcmp(property->name, SmRestartStyleHint) == 0 && property->num_vals == 1 &&
            property->vals[0].length >= 1)
            say("hint " + client->id + " " +
                std::to_string(int(*static_cast<unsigned char*>(property->vals[0].value))));
        SmFreeProperty(property);
    }
    std::free(properties);
}

void deleteProperties(SmsConn, SmPointer, int count, char** names) {
    for (int i = 0; i < count; ++i)
        std::free(names[i]);
    std::free(names);
}

void getProperties(SmsConn connection, SmPointer) {
    SmsReturnProperties(connection, 0, nullptr);
}

Status newClient(SmsConn connection, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**) {
    auto* client = new Client;
    client->connection = connection;
    client->ice = SmsGetIceConnection(connection);
    clients.push_back(client);
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
            SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
            SmsGetPropertiesProcMask;
    callbacks->register_client = {registerClient, client};
    callbacks->interact_request = {interactRequest, client};
    callbacks->interact_done = {interactDone, client};
    callbacks->save_yourself_request = {saveYourselfRequest, client};
    callbacks->save_yourself_phase2_request = {saveYourselfPhase2Request, client};
    callbacks->save_yourself_done = {saveYourselfDone, client};
    callbacks->close_connection = {closeConnection, client};
    callbacks->set_properties = {setProperties, client};
    callbacks->delete_properties = {deleteProperties, client};
    callbacks->get_properties = {getProperties, client};
    return 1;
}

// Anyone who can reach the socket (the test's own user): no cookies to hand around.
Bool anyHost(char*) {
    return True;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--gnome-session" && i + 1 < argc) {
            exitAfterDie = std::chrono::milliseconds(std::atoi(argv[++i]));
        } else if (option == "--hold-registration") {
            holdRegistration = true;
        } else if (option == "--reply-timeout" && i + 1 < argc) {
            replyTimeout = std::chrono::seconds(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "velto-session-manager: unexpected argument %s\n", argv[i]);
            return 2;
        }
    }
    char error[256] = "";
    if (!SmsInitialize("velto-test", "1", newClient, nullptr, anyHost, sizeof error, error)) {
        std::fprintf(stderr, "SmsInitialize: %s\n", error);
        return 1;
    }
    for (const char* protocol : {"tcp", "inet", "inet6"})
        _IceTransNoListen(protocol);
    int count = 0;
    IceListenObj* listeners = nullptr;
    if (!IceListenForConnections(&count, &listeners, sizeof error, error) || count == 0) {
        std::fprintf(stderr, "IceListenForConnections: %s\n", error);
        return 1;
    }
    for (int i = 0; i < count; ++i)
        IceSetHostBasedAuthProc(listeners[i], anyHost);
    char* ids = IceComposeNetworkIdList(count, listeners);
    say(ids);
    std::free(ids);

    // Every accepted connection, before and after its client registers.
    std::vector<IceConn> connections;
    const auto clientOf = [](IceConn ice) -> Client* {
        for (Client* client : clients)
            if (client->ice == ice && !client->gone) return client;
        return nullptr;
    };
    for (bool input = true; input && !exiting;) {
        std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
        for (int i = 0; i < count; ++i)
            watched.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
        const std::vector<IceConn> open = connections;
        for (IceConn ice : open)
            watched.push_back({IceConnectionNumber(ice), POLLIN, 0});
        if (::poll(watched.data(), watched.size(), replyTimeout || exitAt ? 10 : -1) < 0) continue;
        timeOutReplies();
        if (exitAt && Clock::now() >= *exitAt) exiting = true;
        if (watched[0].revents) {
            char line[64] = "";
            if (!std::fgets(line, sizeof line, stdin)) {
                input = false;
            } else if (std::strncmp(line, "end", 3) == 0) {
                ending = true;
                roundsLeft = exitAfterDie ? 1 : 0;
                saveRound();
                dieIfSaved();
            } else if (std::strncmp(line, "die", 3) == 0) {
                dieAll();
            } else if (std::strncmp(line, "quit", 4) == 0) {
                exiting = true;
            }
        }
        for (int i = 0; i < count; ++i) {
            if (!watched[std::size_t(1 + i)].revents) continue;
            IceAcceptStatus status{};
            IceConn ice = IceAcceptConnection(listeners[i], &status);
            if (!ice) continue;
            if (status != IceAcceptSuccess) {
                IceCloseConnection(ice);
                continue;
            }
            while (IceConnectionStatus(ice) == IceConnectPending)
                if (IceProcessMessages(ice, nullptr, nullptr) == IceProcessMessagesIOError) break;
            if (IceConnectionStatus(ice) == IceConnectAccepted)
                connections.push_back(ice);
            else
                IceCloseConnection(ice);
        }
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (!watched[std::size_t(1 + count) + i].revents) continue;
            IceConn ice = open[i];
            // A client that closed its connection has been cleaned up by closeConnection.
            const bool wasClient = clientOf(ice) != nullptr;
            const auto status = IceProcessMessages(ice, nullptr, nullptr);
            Client* client = clientOf(ice);
            if (wasClient && !client) {
                std::erase(connections, ice);
                continue;
            }
            if (status != IceProcessMessagesIOError) continue;
            std::erase(connections, ice);
            if (client) {
                client->gone = true;
                say("closed " + client->id);
            }
            IceSetShutdownNegotiation(ice, False);
            IceCloseConnection(ice);
            dieIfSaved();
        }
    }
    // Ending, the process closes every connection at once, as a process's end does (before whatever its exit
    // may take): its clients read the end of their connection.
    if (exiting) {
        for (IceConn ice : connections)
            ::close(IceConnectionNumber(ice));
        say("exit");
    }
    IceFreeListenObjs(count, listeners);
    return 0;
}
