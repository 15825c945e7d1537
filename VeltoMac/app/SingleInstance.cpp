#include "VeltoMac/app/SingleInstance.h"

#include "VeltoCore/base/HandOver.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoMacKit/StateDirectory.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <openssl/evp.h>
#include <sstream>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace velto {

namespace {

// How long a later copy tries to reach a copy that holds the lock but may not listen yet.
constexpr int kHandOverTimeoutMs = 2000;

// What the copy holding the lock sends, once a second, while it has a request but is still starting: its
// event loop has not run yet, so it cannot act on the request, and may never (a start that fails). The
// later copy waits for it while it comes, up to its limit.
constexpr char kStillStarting = '\x16';
// The lock file's one byte from when a copy takes the lock until it listens beside it, which on a busy
// machine can take long: a later copy that cannot connect yet waits for it then. Empty, as earlier copies
// leave it, it listens (or its socket is gone).
constexpr char kNotListening = 's';

// A request over the socket: a header, the number of arguments, and the arguments, each ended by a NUL. The
// copy that has it all answers with one byte, so that a copy that is stopped, whose kernel still takes the
// bytes, is not taken for one that came to the front. Earlier copies sent the arguments alone (or four NULs)
// and closed, and read nothing: either side of an update still brings the other to the front.
constexpr std::string_view kRequestHeader{"velto-nudge\0", 12};
constexpr char kAnswer = '\x06';

QByteArray encodeRequest(const QStringList& arguments) {
    QByteArray request(kRequestHeader.data(), qsizetype(kRequestHeader.size()));
    request.append(QByteArray::number(arguments.size())).append('\0');
    for (const QString& argument : arguments)
        request.append(argument.toUtf8()).append('\0');
    return request;
}

QStringList decodeArguments(const QByteArray& bytes) {
    QStringList arguments;
    for (const QByteArray& argument : bytes.split('\0'))
        arguments << QString::fromUtf8(argument);
    // The last argument's NUL leaves an empty piece behind it.
    if (bytes.endsWith('\0')) arguments.removeLast();
    return arguments;
}

// A request with a header once it is whole: its arguments; none while more is to come. `malformed` when it
// cannot become one.
std::optional<QStringList> completeRequest(const QByteArray& bytes, bool& malformed) {
    const QByteArray body = bytes.mid(qsizetype(kRequestHeader.size()));
    const qsizetype countEnd = body.indexOf('\0');
    if (countEnd < 0) return std::nullopt;
    bool number = false;
    const qsizetype count = body.left(countEnd).toLongLong(&number);
    if (!number || count < 0) {
        malformed = true;
        return std::nullopt;
    }
    const QByteArray rest = body.mid(countEnd + 1);
    if (rest.count('\0') < count) return std::nullopt;
    if (rest.count('\0') > count || !rest.endsWith(count > 0 ? QByteArray(1, '\0') : QByteArray())) {
        malformed = true;
        return std::nullopt;
    }
    return count == 0 ? QStringList() : decodeArguments(rest);
}

bool hasHeader(const QByteArray& bytes) {
    return bytes.startsWith(QByteArray(kRequestHeader.data(), qsizetype(kRequestHeader.size())));
}

QString errorText(int error) {
    return QString::fromStdString(errnoText(error));
}

// The lock file as a copy leaves it: this user's own regular file, which nobody else can open.
bool isOwnLockFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0 &&
           info.st_nlink == 1;
}

bool sameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the entry at `name` in the open folder out of the way when it is still the one that was looked at
// (another copy may have put its own lock there since): a file or link is removed, a folder moved aside and
// removed with what it holds as far as that goes. False, with errno, when it stays.
bool removeEntry(int folder, const char* name, const struct stat& seen) {
    struct stat now {};
    if (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!sameEntry(now, seen)) return true;
    if (!S_ISDIR(now.st_mode)) return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT;
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return false;
    std::string aside = fmt::format(".{}.", name);
    for (unsigned char r : random)
        aside += fmt::format("{:02x}", r);
    if (::renameat(folder, name, folder, aside.c_str()) != 0) return false;
    std::error_code ignored;
    std::filesystem::remove_all(fmt::format("/proc/self/fd/{}/{}", folder, aside), ignored);
    return true;
}

// Who holds flock locks on `file`, as /proc/locks names the processes that took them.
enum class Holders { none, thisUser, othersOnly, cannotTell };

// A user that is not this one, where /proc does not say which.
constexpr uid_t kAnotherUser = uid_t(-1);

// The process's effective user; none when it cannot be told (gone, or out of sight).
std::optional<uid_t> processUser(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        long real = -1, effective = -1;
        if (fields >> real >> effective && effective >= 0) return uid_t(effective);
    }
    // Hidden from this user (/proc mounted with hidepid): a process of this user's never is, and one that
    // exists but may not be signalled is another user's.
    if (::kill(pid, 0) != 0 && errno == EPERM && ::geteuid() != 0) return kAnotherUser;
    return std::nullopt;
}

Holders lockHolders(const struct stat& file) {
    std::ifstream locks("/proc/locks");
    if (!locks) return Holders::cannotTell;
    bool others = false;
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 4711 08:02:131090 0 EOF"; a waiter's line has "->" after the number.
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, device;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> advisory >> mode >> pid >> device)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3 ||
            major != ::major(file.st_dev) || minor != ::minor(file.st_dev) || inode != file.st_ino)
            continue;
        // 0: a process this one's namespace cannot see.
        const auto user = pid > 0 ? processUser(pid_t(pid)) : std::nullopt;
        if (!user) return Holders::cannotTell;
        if (*user == ::geteuid()) return Holders::thisUser;
        others = true;
    }
    return others ? Holders::othersOnly : Holders::none;
}

// The entry at the lock's name, opened where it can be so that the lock is tried on whatever is there.
// Either descriptor keeps it from going while it is looked at, so that no new file can take its inode
// number and pass for it.
struct LockEntry {
    FileDescriptor fd;
    // What cannot be opened to be locked (a link, a socket, a file this user may not read), held by its path.
    FileDescriptor pinned;
    struct stat info {};
    // Why it could not be opened to be locked, or not even looked at; 0 when it was opened.
    int error = 0;
    bool seen = false;
};

LockEntry lookAtLock(int folder, const char* name) {
    LockEntry entry;
    entry.fd =
        FileDescriptor(::openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    // A lock needs no write: a folder, or a file its owner may only read, is tried all the same.
    if (!entry.fd && (errno == EISDIR || errno == EACCES))
        entry.fd = FileDescriptor(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!entry.fd) {
        entry.error = errno;
        entry.pinned = FileDescriptor(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // Gone meanwhile (ENOENT), or out of descriptors.
        if (!entry.pinned) {
            entry.error = errno;
            return entry;
        }
    }
    entry.seen = ::fstat(entry.fd ? entry.fd.get() : entry.pinned.get(), &entry.info) == 0;
    if (!entry.seen) entry.error = errno;
    return entry;
}

// The folder's own lock, taken while something in it is replaced, so that copies replacing the same entry
// take turns: the second finds another entry there and tries the lock on that one instead. Taken through a
// descriptor of its own, which lets it go when it closes; false when another process keeps it for long.
FileDescriptor takeFolderTurn(int folder) {
    FileDescriptor turn(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!turn) return turn;
    // A replacement takes a moment; a copy that keeps the folder locked longer is not waited for.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::flock(turn.get(), LOCK_EX | LOCK_NB) == 0) return turn;
        if (errno != EWOULDBLOCK) break;
        QThread::msleep(10);
    }
    const int error = errno;
    turn = FileDescriptor();
    errno = error;
    return turn;
}

// Takes only copies of this user's, told as each connects: before its socket reads anything, and while it can
// still be asked, as one that closes its end while it waits in the queue cannot be.
class OwnUsersServer : public QLocalServer {
protected:
    void incomingConnection(quintptr socketDescriptor) override {
        if (SingleInstance::peerUser(qintptr(socketDescriptor)) == ::geteuid())
            return QLocalServer::incomingConnection(socketDescriptor);
        ::close(int(socketDescriptor));
    }
};

} // namespace

SingleInstance::SingleInstance(std::optional<QDBusConnection> bus, std::filesystem::path folder,
                               QObject* parent)
    : SingleInstance(std::move(bus), std::move(folder), parent, SocketLimits{}) {}

SingleInstance::SingleInstance(std::optional<QDBusConnection> bus, std::filesystem::path folder,
                               QObject* parent, SocketLimits limits)
    : SingleInstance(std::move(bus), std::move(folder), parent, limits, userRuntimeFolder()) {}

SingleInstance::SingleInstance(std::optional<QDBusConnection> bus, std::filesystem::path folder,
                               QObject* parent, SocketLimits limits,
                               std::optional<std::filesystem::path> runtimeFolder)
    : QObject(parent)
    , bus_(std::move(bus))
    , folder_(std::move(folder))
    , runtime_(std::move(runtimeFolder))
    , limits_(limits) {}

SingleInstance::~SingleInstance() {
    if (bus_ && ownsName_) {
        bus_->unregisterObject(objectPath);
        bus_->unregisterService(busName);
    }
    if (socketThread_) {
        // The servers and their clients go on the thread they live on; then the thread ends. The places are
        // handed there and back through Qt's event queue, which ThreadSanitizer does not see into.
        markHandedOver(&held_);
        QMetaObject::invokeMethod(
            socketContext_,
            [this] {
                markTakenOver(&held_);
                for (Place& place : held_) {
                    if (!place.server) continue;
                    // Clients closed with the server report nothing to a copy that is going away.
                    for (QLocalSocket* client :
                         place.server->findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly))
                        QObject::disconnect(client, nullptr, socketContext_, nullptr);
                    place.server.reset();
                }
                markHandedOver(&held_);
            },
            Qt::BlockingQueuedConnection);
        markTakenOver(&held_);
        socketThread_->quit();
        socketThread_->wait();
        markTakenOver(socketThread_.get());
        delete socketContext_;
    }
}

std::optional<QDBusConnection> SingleInstance::sessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    return bus;
}

std::optional<std::filesystem::path> SingleInstance::userRuntimeFolder() {
    // A relative one is invalid and ignored, as the base-directory rules say.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return runtime;
    return std::nullopt;
}

namespace {

// What a state folder is, whatever names it: its device and inode as a descriptor opened once shows them.
struct FolderIdentity {
    std::optional<std::pair<dev_t, ino_t>> id;
    // Where the state folder is a link of this user's own to a folder only this user can reach: that folder,
    // open. Nothing of Velto's is kept through the link, but the folder's own lock keeps its copies to one.
    FileDescriptor linked;
};

FolderIdentity identityOf(int folder) {
    FolderIdentity found;
    if (struct stat info{}; ::fstat(folder, &info) == 0) found.id = std::pair(info.st_dev, info.st_ino);
    return found;
}

// The state folder where it could not be opened as a folder of this user's own: what stands at its name, or
// the folder a link of this user's own there resolves to. The link is opened once, and its target read and
// opened through that descriptor and its folder's, so a link swapped meanwhile plays no part.
FolderIdentity lookThrough(std::filesystem::path path) {
    if (!path.has_filename()) path = path.parent_path();
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        const FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return folder ? identityOf(folder.get()) : FolderIdentity{};
    }
    const std::filesystem::path above = path.has_parent_path() ? path.parent_path() : ".";
    const FileDescriptor parent(::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return {};
    const FileDescriptor entry(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    FolderIdentity found = entry ? identityOf(entry.get()) : FolderIdentity{};
    struct stat link {};
    if (!entry || ::fstat(entry.get(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != ::geteuid())
        return found;
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(entry.get(), "", target, sizeof target - 1);
    if (length <= 0) return found;
    target[length] = '\0';
    FileDescriptor resolved(::openat(parent.get(), target, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!resolved || ::fstat(resolved.get(), &info) != 0 || info.st_uid != ::geteuid() ||
        (info.st_mode & 022) != 0)
        return found;
    found.id = std::pair(info.st_dev, info.st_ino);
    // Others could open one they may read, and hold its lock.
    if ((info.st_mode & 077) == 0) found.linked = std::move(resolved);
    return found;
}

FolderIdentity identify(const std::filesystem::path& folder) {
    const FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return opened ? identityOf(opened.get()) : lookThrough(folder);
}

// The state folder as a short name: copies on one folder find the same lock, copies on two do not. The
// path as spelled only for a folder that cannot be opened at all.
std::string folderKey(const FolderIdentity& identity, const std::filesystem::path& folder) {
    const std::string named = identity.id
                                  ? fmt::format("folder {}:{}", identity.id->first, identity.id->second)
                                  : folder.lexically_normal().string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(named.data(), named.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8)
        return "default";
    std::string key;
    for (unsigned i = 0; i < 8; ++i)
        key += fmt::format("{:02x}", digest[i]);
    return key;
}

} // namespace

std::string SingleInstance::runtimeLockName(const std::filesystem::path& folder) {
    return "instance-" + folderKey(identify(folder), folder) + ".lock";
}

std::string SingleInstance::runtimeSocketName(const std::filesystem::path& folder) {
    return "instance-" + folderKey(identify(folder), folder) + ".socket";
}

std::filesystem::path
SingleInstance::defaultFolder(const std::optional<std::filesystem::path>& stateDirectory) {
    return stateDirectory ? *stateDirectory : StateDirectory::path();
}

QString SingleInstance::problem() const {
    // A copy that gives way to the holder of the lock runs beside nobody.
    if (!tried_ || heldElsewhere_) return {};
    if (!lockProblem_.isEmpty())
        return "single instance: " + lockProblem_ + " - another copy of Velto may start beside this one";
    // Holding the lock of its own folder, it runs beside a copy on another folder.
    if (!claimed_)
        return "single instance: the copy that holds its name did not answer - this one runs beside it";
    if (!listenProblem_.isEmpty())
        return "single instance: " + listenProblem_ + " - a later copy cannot bring this one to the front";
    return {};
}

std::optional<uid_t> SingleInstance::peerUser(qintptr socketDescriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (socketDescriptor < 0 ||
        ::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

bool SingleInstance::claim() {
    tried_ = true;
    if (claimed_) return true;
    // The lock decides for the copies on this folder, whichever bus each is on; the bus only carries the
    // nudge to a copy on another folder of the same session.
    const bool locked = claimLock();
    if (heldElsewhere_) return false;
    if (bus_ && !claimName()) return false;
    // Without a lock (its problem says why) the bus name alone keeps the copies of one session apart.
    claimed_ = locked || ownsName_;
    return claimed_;
}

bool SingleInstance::claimName() {
    // Not queued and not replaceable: exactly one copy owns the name, whoever asks first.
    const auto reply = bus_->interface()->registerService(busName, QDBusConnectionInterface::DontQueueService,
                                                          QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) return false;
    bus_->registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    ownsName_ = true;
    return true;
}

std::optional<SingleInstance::Place> SingleInstance::runtimePlace(const std::string& key) const {
    if (!runtime_) return std::nullopt;
    // Only this user can reach it, and so nobody else has ever opened anything in it: no other user can hold
    // the lock, block its replacement or put anything beside it, whatever the state folder is.
    const FileDescriptor runtime(::open(runtime_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!runtime || ::fstat(runtime.get(), &info) != 0 || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0)
        return std::nullopt;
    PrivateFolder dir = openPrivateFolder(runtime.get(), "velto", *runtime_ / "velto");
    if (!dir) return std::nullopt;
    Place place;
    place.folder = *runtime_ / "velto";
    place.lockName = "instance-" + key + ".lock";
    place.socketName = "instance-" + key + ".socket";
    place.folderFd = std::move(dir.fd);
    return place;
}

bool SingleInstance::claimLock() {
    // The state folder is opened once, first: what it is, not how its path was spelled, names the runtime
    // folder's lock, so that a link, a bind mount or another HOME that reaches it is the same folder.
    PrivateFolder dir = StateDirectory::ensurePrivate(folder_);
    FolderIdentity identity = dir ? identityOf(dir.fd.get()) : lookThrough(folder_);
    // The runtime folder's lock decides between the copies that have one. The state folder's is taken too
    // where it can be, for the copies that have no runtime folder (started outside the login session) and
    // for earlier versions, which keep theirs only there.
    const std::string key = folderKey(identity, folder_);
    std::optional<Place> runtime = runtimePlace(key);
    if (runtime) {
        if (claimIn(*runtime) == Claim::heldElsewhere) return false;
        if (!runtime->lock) runtime.reset();
    }
    Place state;
    state.folder = folder_;
    state.lockName = lockName;
    state.socketName = socketName;
    if (dir) {
        state.folderFd = std::move(dir.fd);
        if (claimIn(state) == Claim::heldElsewhere) return false;
    } else {
        // Checked on the descriptor that is then used: owner-only and this user's, so nobody else can take
        // the lock or put anything beside it.
        lockProblem_ =
            QString("the folder %1 %2")
                .arg(QString::fromStdString(folder_.string()), QString::fromStdString(dir.problem));
        if (identity.linked) {
            // Nothing is made through the link: the socket has a name of its own, outside any folder.
            state.lock = std::move(identity.linked);
            state.lockName.clear();
            state.socketName = fmt::format("velto-{}-{}", ::geteuid(), key);
            state.abstract = true;
            if (claimFolderItself(state) == Claim::heldElsewhere) return false;
        }
    }
    if (runtime) held_.push_back(std::move(*runtime));
    if (state.lock) held_.push_back(std::move(state));
    if (held_.empty()) return false;
    // One lock is enough: whatever kept the other is not said.
    lockProblem_.clear();
    serve();
    return true;
}

SingleInstance::Claim SingleInstance::claimFolderItself(Place& place) {
    // Only this user can open the folder, so a copy of this user's holds its lock, or nobody does.
    if (::flock(place.lock.get(), LOCK_EX | LOCK_NB) == 0) return Claim::claimed;
    const int error = errno;
    struct stat info {};
    if (error == EWOULDBLOCK && ::fstat(place.lock.get(), &info) == 0) {
        const Holders holders = lockHolders(info);
        if (holders == Holders::thisUser || holders == Holders::cannotTell) {
            holder_ = std::move(place);
            heldElsewhere_ = true;
            return Claim::heldElsewhere;
        }
    }
    place.lock = FileDescriptor();
    return Claim::failed;
}

SingleInstance::Claim SingleInstance::claimIn(Place& place) {
    const int dir = place.folderFd.get();
    const char* lockName = place.lockName.c_str();
    const QString lockPath =
        QString("%1/%2").arg(QString::fromStdString(place.folder.string()), QString::fromStdString(lockName));
    const auto fail = [&](const QString& problem) {
        lockProblem_ = problem;
        return Claim::failed;
    };
    // What was in the lock's place and is being replaced stays locked by this copy meanwhile, so that a copy
    // that still tries it gives way.
    FileDescriptor replacing;
    // Each turn either takes the lock, finds it held, or replaces what is there; a few turns settle a race
    // with a copy doing the same.
    for (int turn = 0; turn < 8; ++turn) {
        LockEntry entry = lookAtLock(dir, lockName);
        if (!entry.seen) {
            if (entry.error == ENOENT) continue;
            return fail(QString("cannot open %1: %2").arg(lockPath, errorText(entry.error)));
        }
        // The lock is tried on whatever is there: a copy of this user's that holds it runs, whatever became
        // of its file since (a mode changed by hand, a second name from a backup). The lock goes with the
        // descriptor: a copy that crashed holds nothing.
        bool locked = false;
        if (entry.fd && ::flock(entry.fd.get(), LOCK_EX | LOCK_NB) == 0) {
            locked = true;
        } else if (entry.fd && errno != EWOULDBLOCK) {
            if (S_ISREG(entry.info.st_mode))
                return fail(QString("cannot lock %1: %2").arg(lockPath, errorText(errno)));
            // What cannot hold a lock holds nobody's.
            entry.error = errno;
            entry.pinned = std::move(entry.fd);
        }
        if (!locked) {
            const Holders holders = lockHolders(entry.info);
            // A descriptor another user opened while the file was open to them is no copy of Velto.
            if (holders == Holders::thisUser || (holders == Holders::cannotTell && entry.fd)) {
                holder_ = std::move(place);
                holder_.lock = std::move(entry.fd);
                heldElsewhere_ = true;
                return Claim::heldElsewhere;
            }
            // Let go since it was tried.
            if (holders == Holders::none && entry.fd) continue;
            // A lock file of this user's that cannot be opened now (no descriptors left) may be another
            // copy's.
            if (holders == Holders::cannotTell || (isOwnLockFile(entry.info) && !entry.fd))
                return fail(QString("cannot open %1: %2").arg(lockPath, errorText(entry.error)));
        }
        if (locked && isOwnLockFile(entry.info)) {
            // Still the file at the lock's name: a copy replacing what was there may have removed it
            // meanwhile.
            struct stat named {};
            if (::fstatat(dir, lockName, &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameEntry(named, entry.info))
                continue;
            place.lock = std::move(entry.fd);
            if (::ftruncate(place.lock.get(), 0) == 0)
                (void)!::pwrite(place.lock.get(), &kNotListening, 1, 0);
            return Claim::claimed;
        }
        // Free or held only by other users, and not what a copy leaves (a link, a folder, another user's
        // file, one others could open or that has a second name): replaced, one copy at a time, and only
        // while it is still what was tried.
        if (beforeReplacing_) beforeReplacing_();
        const FileDescriptor folderTurn = takeFolderTurn(dir);
        if (!folderTurn)
            return fail(
                QString("cannot replace %1: its folder stays locked (%2)").arg(lockPath, errorText(errno)));
        if (!removeEntry(dir, lockName, entry.info))
            return fail(QString("cannot replace %1: %2").arg(lockPath, errorText(errno)));
        if (locked) replacing = std::move(entry.fd);
    }
    return fail(QString("%1 kept changing while it was being locked").arg(lockPath));
}

QString SingleInstance::socketPath(const Place& place) {
    if (place.abstract) return QString::fromStdString(place.socketName);
    // Through the descriptor also keeps the address short, whatever the folder's path.
    return QString("/proc/self/fd/%1/%2")
        .arg(place.folderFd.get())
        .arg(QString::fromStdString(place.socketName));
}

void SingleInstance::serve() {
    // Later copies are answered on a thread of their own: the event loop here may not run for a long while
    // (a start on a busy machine, a window to make), and a copy that answers at once is not taken for stuck.
    // Owner: this object, which stops and joins it when it goes, after the servers and their clients.
    socketThread_ = std::make_unique<QThread>();
    socketThread_->setObjectName("velto.instance");
    // What the thread did is handed back as it finishes (QThread::wait's hand-over is hidden from
    // ThreadSanitizer too).
    connect(
        socketThread_.get(), &QThread::finished, socketThread_.get(),
        [thread = socketThread_.get()] { markHandedOver(thread); }, Qt::DirectConnection);
    socketContext_ = new QObject;
    socketContext_->moveToThread(socketThread_.get());
    socketThread_->start();
    markHandedOver(&held_);
    QMetaObject::invokeMethod(
        socketContext_,
        [this] {
            markTakenOver(&held_);
            for (Place& place : held_)
                listen(place);
            markHandedOver(&held_);
        },
        Qt::BlockingQueuedConnection);
    markTakenOver(&held_);
    for (const Place& place : held_)
        (void)!::ftruncate(place.lock.get(), 0);
    // Queued: it runs once the event loop here does, which is when a request can be acted on.
    QMetaObject::invokeMethod(
        this, [started = started_] { started->store(true); }, Qt::QueuedConnection);
}

bool SingleInstance::holderNotListening() const {
    char state = 0;
    return holder_.lock && ::pread(holder_.lock.get(), &state, 1, 0) == 1 && state == kNotListening;
}

void SingleInstance::listen(Place& place) {
    auto server = std::make_unique<OwnUsersServer>();
    if (place.abstract) {
        // Anyone may take a name there: only a copy of this user's is ever told anything on it.
        server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    } else if (struct stat info{};
               ::fstatat(place.folderFd.get(), place.socketName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        // Holding the lock, whatever is there was left by a copy that is gone (or put there while the
        // folder was open to others).
        removeEntry(place.folderFd.get(), place.socketName.c_str(), info);
    }
    if (!server->listen(socketPath(place))) {
        listenProblem_ = QString("cannot listen on %1/%2: %3")
                             .arg(QString::fromStdString(place.folder.string()),
                                  QString::fromStdString(place.socketName), server->errorString());
        return;
    }
    connect(server.get(), &QLocalServer::newConnection, socketContext_, [this] { acceptSocketClients(); });
    place.server = std::move(server);
}

bool SingleInstance::handOver(const QStringList& arguments) {
    // The copy on this folder is reached where it listens, beside the lock it holds, whatever bus it is on.
    if (heldElsewhere_) return handOverOnSocket(arguments);
    if (!bus_ || ownsName_) return false;
    auto call = QDBusMessage::createMethodCall(busName, objectPath, "com.velto.mac.Instance", "Activate");
    call << arguments;
    // Events keep flowing while it waits, so a copy in this same process could answer too.
    const QDBusMessage reply = bus_->call(call, QDBus::BlockWithGui, kHandOverTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool SingleInstance::handOverOnSocket(const QStringList& arguments) {
    const auto givenUp = [this] { return stopWaiting_ && stopWaiting_(); };
    // The copy holding the lock may not be listening yet (on a busy machine that can take long): it is asked
    // again while it says so, up to the limit for a copy that starts, and a little while longer.
    const QDeadlineTimer notListening(limits_.startingMs);
    QDeadlineTimer deadline(kHandOverTimeoutMs);
    QLocalSocket socket;
    if (holder_.abstract) socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    for (;;) {
        if (givenUp()) return false;
        socket.connectToServer(socketPath(holder_));
        if (socket.waitForConnected(int(std::max<qint64>(deadline.remainingTime(), 0)))) break;
        if (!notListening.hasExpired() && holderNotListening()) deadline.setRemainingTime(kHandOverTimeoutMs);
        if (deadline.hasExpired()) return false;
        // Events flow meanwhile: the session ending is heard while this copy waits.
        QEventLoop pause;
        QTimer::singleShot(50, &pause, &QEventLoop::quit);
        pause.exec();
    }
    // The folder is this user's own, so this is a copy of the same user; asked all the same.
    if (peerUser(socket.socketDescriptor()) != ::geteuid()) {
        socket.abort();
        return false;
    }
    // Written is only in the kernel's buffer: it counts once the other copy says it has it. Events keep
    // flowing while this waits, so a copy in this same process could answer too.
    QEventLoop wait;
    bool answered = false;
    QDeadlineTimer answerDue(limits_.answerMs);
    // A copy that is still starting is waited for up to the limit for one, from its first word that it is:
    // the time it took to listen is not counted again against its start.
    std::optional<QDeadlineTimer> starting;
    connect(&socket, &QLocalSocket::readyRead, &wait, [&] {
        const QByteArray said = socket.readAll();
        // Only "still starting" so far: the time to answer runs again.
        if (!said.isEmpty() && said.count(kStillStarting) == said.size()) {
            if (!starting) starting = QDeadlineTimer(limits_.startingMs);
            if (!starting->hasExpired()) {
                answerDue.setRemainingTime(limits_.answerMs);
                return;
            }
        }
        answered = said.contains(kAnswer);
        wait.quit();
    });
    connect(&socket, &QLocalSocket::disconnected, &wait, &QEventLoop::quit);
    connect(&socket, &QLocalSocket::errorOccurred, &wait, &QEventLoop::quit);
    // The answer is due within its limit, from the request or the last "still starting".
    QTimer look;
    connect(&look, &QTimer::timeout, &wait, [&] {
        if (answerDue.hasExpired() || givenUp()) wait.quit();
    });
    look.start(std::min(100, limits_.answerMs));
    socket.write(encodeRequest(arguments));
    socket.flush();
    wait.exec();
    socket.disconnectFromServer();
    return answered;
}

void SingleInstance::activate(const QStringList& arguments) {
    // On the thread this object lives on, whichever thread heard the request.
    QMetaObject::invokeMethod(
        this, [this, arguments] { Q_EMIT activationRequested(arguments); }, Qt::QueuedConnection);
}

void SingleInstance::Activate(const QStringList& arguments) {
    // The reply goes out as this returns: what the arguments ask for (a settings window to open) runs
    // after it, so that the caller is not kept waiting on it.
    QMetaObject::invokeMethod(
        this, [this, arguments] { Q_EMIT activationRequested(arguments); }, Qt::QueuedConnection);
}

void SingleInstance::acceptSocketClients() {
    // Each client holds a descriptor until it is done: only a few at a time, and only copies of this user.
    // The others wait in the server's queue (which is bounded too) for a place, so that many copies started
    // at once are each answered in turn.
    for (Place& place : held_)
        while (place.server && serving_ < limits_.clients && place.server->hasPendingConnections())
            serveClient(place.server->nextPendingConnection());
}

void SingleInstance::serveClient(QLocalSocket* client) {
    struct Request {
        QByteArray bytes;
        bool refused = false;
        bool answered = false;
        // Whether it holds one of the places.
        bool counted = true;
    };
    auto request = std::make_shared<Request>();
    ++serving_;
    // Lets go of its place, for the next client in the queue.
    const auto release = [this, request] {
        if (!std::exchange(request->counted, false)) return;
        --serving_;
        QMetaObject::invokeMethod(
            socketContext_, [this] { acceptSocketClients(); }, Qt::QueuedConnection);
    };
    connect(client, &QObject::destroyed, socketContext_, release);
    const auto refuse = [client, request] {
        request->refused = true;
        client->abort();
        client->deleteLater();
    };
    auto* idle = new QTimer(client);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, client, refuse);
    idle->start(limits_.idleMs);
    const auto read = [this, client, request, refuse, release, idle, most = limits_.requestBytes] {
        if (request->refused || request->answered) return;
        request->bytes += client->read(most + 1 - request->bytes.size());
        if (request->bytes.size() > most) return refuse();
        if (!hasHeader(request->bytes)) return;
        bool malformed = false;
        const auto arguments = completeRequest(request->bytes, malformed);
        if (malformed) return refuse();
        if (!arguments) return;
        request->answered = true;
        // Answered once this copy can act on it, before it does, which may take a while (a window to make).
        // The copy that asked closes its end once it has the answer; one that stays is let go all the same.
        const auto answer = [this, client, idle, arguments = *arguments] {
            idle->start();
            client->write(&kAnswer, 1);
            client->flush();
            activate(arguments);
        };
        if (started_->load()) return answer();
        // Still starting: looked at every tenth of a second, and said at once and then once a second, until
        // it can be answered. A whole request waits in no one's place meanwhile, so that every copy started
        // at once is told, and is not let go for idling: it is this copy that keeps it waiting.
        release();
        idle->stop();
        auto* starting = new QTimer(client);
        const auto look = [client, starting, answer, started = started_, turns = std::make_shared<int>(0)] {
            if (started->load()) {
                starting->stop();
                return answer();
            }
            if ((*turns)++ % 10 != 0) return;
            client->write(&kStillStarting, 1);
            client->flush();
        };
        connect(starting, &QTimer::timeout, client, look);
        starting->start(100);
        look();
    };
    // An earlier copy's request is complete when it closes its end. A client that sent nothing asked for
    // nothing.
    const auto closed = [this, client, request, most = limits_.requestBytes] {
        client->deleteLater();
        if (request->refused || request->answered) return;
        request->bytes += client->read(most + 1 - request->bytes.size());
        if (!request->bytes.isEmpty() && request->bytes.size() <= most && !hasHeader(request->bytes))
            activate(decodeArguments(request->bytes));
    };
    connect(client, &QLocalSocket::readyRead, socketContext_, read);
    connect(client, &QLocalSocket::disconnected, socketContext_, closed);
    // While it waited in the server's queue, its socket may already have read the request, and even seen
    // the other end close, and said so to nobody: that is taken now.
    if (client->bytesAvailable() > 0) read();
    if (client->state() == QLocalSocket::UnconnectedState) closed();
}

} // namespace velto
