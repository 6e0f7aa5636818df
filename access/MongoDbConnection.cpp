/*
 * Wraps the MongoDB C driver behind MongoDbConnection. A module-wide guard initialises the driver.
 * The constructor reads the TLS and socket-timeout settings into the private Impl, and Connect
 * turns host, port and credentials into a URI and a client handle held there. The document
 * operations convert their JSON text arguments to BSON, make one driver call and convert the reply
 * back to relaxed Extended JSON. Failures go through Impl::Fail, which keeps the message together
 * with the driver's error domain and code, so callers can classify the last failure afterwards.
 * Most operations return false on success and true on failure; CheckConnection and the two
 * name-listing methods use the opposite sense.
 */
#include "access/MongoDbConnection.h"

#include <mongoc/mongoc.h>

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/LogWriter.h"
#include "host/Password.h"
#include "host/PlatformInfo.h"

namespace MongoDbKax {

namespace {

// The driver is initialised once per load of the module and cleaned up at
// unload; nothing else may call mongoc_init or mongoc_cleanup.
class DriverGuard {
public:
    DriverGuard() {
        // Set first: mongoc_init itself may warn, and the operator's screen is
        // no place for it. The driver's shared-memory counters serve only its
        // diagnostics tool; a process killed with them leaves a segment whose
        // name a later process may be given again, which only makes it warn.
        mongoc_log_set_handler(&DriverGuard::ForwardDriverLog, nullptr);
        ::setenv("MONGOC_DISABLE_SHM", "1", 0);
        mongoc_init();
    }
    ~DriverGuard() {
        // The handler is detached first, so messages emitted by mongoc_cleanup no longer go
        // through ForwardDriverLog.
        mongoc_log_set_handler(nullptr, nullptr);
        mongoc_cleanup();
    }

private:
    // The driver's own warnings go to the agent log instead of stderr.
    static void ForwardDriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
        // mongoc levels count upward from ERROR (0) through CRITICAL and WARNING to MESSAGE, INFO,
        // DEBUG and TRACE. Error, critical and warning therefore map to agent level 2, and the
        // rest map to level 7.
        const int ourLevel = level <= MONGOC_LOG_LEVEL_WARNING ? 2 : 7;
        ZULOG(ourLevel, "mongoc [%s]: %s", domain ? domain : "", message ? message : "");
    }
};
// A namespace-scope constant, so its constructor runs once at load and its destructor once at
// unload.
const DriverGuard s_driverGuard;

// Setting keys are read from the agent section. The TLS keys may also exist with a
// "_<pseudoClientName>_<instanceName>" suffix; see ReadTlsSettings.
constexpr const char* kSection = TWSettingSections::Agent;
constexpr const char* kEnableSsl = "bEnableMongoSSL";
constexpr const char* kPemKeyFile = "sMongoSSLClientPEMKeyFile";
constexpr const char* kCaFile = "sMongoSSLClientCAFile";
constexpr const char* kPemKeyPassword = "pMongoSSLClientPEMKeyPassword";
constexpr const char* kSocketTimeout = "nMongoConnectionSocketTimeoutInSec";
constexpr const char* kAppName = "tarnwell-agent";
// Capacity of the stack buffer that receives the decrypted PEM key password, passed to
// TWPassword::decrypt as the starting length.
constexpr size_t kPasswordBufferSize = 1024;
constexpr size_t kLoggedReplyLimit = 2048;

// Owns a heap BSON document (bson_t's alignment attribute keeps it out of
// std::unique_ptr without a warning).
class BsonPtr {
public:
    // Takes ownership of doc. A null pointer is allowed, and it is what a failed FromJson yields.
    explicit BsonPtr(bson_t* doc = nullptr) : m_doc(doc) {}
    BsonPtr(BsonPtr&& other) noexcept : m_doc(other.m_doc) { other.m_doc = nullptr; }
    // Swapping hands the previous document to other, whose destructor frees it. Assigning a fresh
    // FromJson result to an empty BsonPtr therefore frees nothing.
    BsonPtr& operator=(BsonPtr&& other) noexcept {
        std::swap(m_doc, other.m_doc);
        return *this;
    }
    ~BsonPtr() {
        if (m_doc) bson_destroy(m_doc);
    }
    bson_t* get() const { return m_doc; }
    explicit operator bool() const { return m_doc != nullptr; }

private:
    bson_t* m_doc;
};

// Owns a driver-allocated string.
struct BsonFree {
    void operator()(char* text) const { bson_free(text); }
};
using BsonText = std::unique_ptr<char, BsonFree>;

// Deleters that let std::unique_ptr release each driver handle with its matching destroy call.
struct CollectionDeleter {
    void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct DatabaseDeleter {
    void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct CursorDeleter {
    void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct ReadPrefsDeleter {
    void operator()(mongoc_read_prefs_t* p) const { mongoc_read_prefs_destroy(p); }
};
// Appends a driver-allocated, null-terminated name list and frees it.
void AppendNames(char** list, std::vector<std::string>& names) {
    // Copies names until the null entry that ends the list, then frees the strings and the array
    // together. Both callers return before this when the driver gives a null list.
    for (char** name = list; *name; ++name) names.emplace_back(*name);
    bson_strfreev(list);
}

// A reply document kept on the stack; the driver initialises it even when a
// call fails, so it is always destroyed.
struct StackReply {
    bson_t doc;
    StackReply() { bson_init(&doc); }
    ~StackReply() { bson_destroy(&doc); }
};

std::string ToRelaxedJson(const bson_t* doc) {
    size_t length = 0;
    // length lets the string be built from the exact byte count the driver reports. A null result
    // from a failed conversion yields an empty string.
    BsonText text(bson_as_relaxed_extended_json(doc, &length));
    return text ? std::string(text.get(), length) : std::string();
}

// Long replies (server status, oplog pages) are logged in part only.
std::string ForLog(const std::string& reply) {
    // Example: a 5000-character reply logs its first 2048 characters followed by "...".
    if (reply.size() <= kLoggedReplyLimit) return reply;
    return reply.substr(0, kLoggedReplyLimit) + "...";
}

// The attribute lets the compiler check each call's arguments against its printf format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass, with a null buffer, only measures. It walks a copy because a va_list cannot
    // be reused after vsnprintf has consumed it.
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length (formatting error) or a zero length gives an empty string and skips the
    // second pass.
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    // size()+1 leaves room for the terminating null, which lands in the std::string's own
    // terminator slot.
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

} // namespace

// Holds the driver handles and the settings read at construction. The client is built from uri,
// and the two are always released together.
struct MongoDbConnection::Impl {
    std::string lastError;
    // Driver's error domain and code of the last failure (0 when it had none).
    uint32_t lastErrorDomain = 0;
    uint32_t lastErrorCode = 0;
    // Both are null when not connected; RequireClient and CheckConnection test them.
    mongoc_client_t* client = nullptr;
    mongoc_uri_t* uri = nullptr;
    std::string pemKeyFile;
    std::string caFile;
    // Holds the password as read from the settings, replaced by the decrypted text when decryption
    // succeeds.
    std::string pemKeyPassword;
    // Changed only through the public setters; CreateClient reads it when it builds the next
    // client.
    bool sslSkip = false;
    bool authSkip = false;
    bool sslEnabled = false;
    // 0 means no socket timeout is put on the URI.
    uint32_t socketTimeoutSec = 0;

    ~Impl() {
        Release();
        // Wipes the password bytes before the string's memory is freed.
        explicit_bzero(pemKeyPassword.data(), pemKeyPassword.size());
    }

    // Destroys the client before the uri it was created from, and nulls both, so a second call
    // does nothing.
    void Release() {
        if (client) mongoc_client_destroy(client);
        if (uri) mongoc_uri_destroy(uri);
        client = nullptr;
        uri = nullptr;
    }

    void ReadSettings(const std::string& pseudoClientName, const std::string& instanceName);
    void ReadTlsSettings(const std::string& pseudoClientName, const std::string& instanceName);
    void ReadSocketTimeout();
    bool CreateClient(const std::string& host, int port, const std::string& user, const std::string& password);
    bool SetTlsOptions();

    // Records a failure of an operation and logs it.
    void Fail(std::string text) {
        lastError = std::move(text);
        // Domain and code are cleared so that a local failure (no client, bad JSON) is never taken
        // for a driver error left over from an earlier call.
        lastErrorDomain = lastErrorCode = 0;
        ZULOG_ERROR("[%s]", lastError.c_str());
    }
    void Fail(std::string text, const bson_error_t& error) {
        Fail(std::move(text));
        // Set after the plain Fail has reset them; doing it in the other order would lose them.
        lastErrorDomain = error.domain;
        lastErrorCode = error.code;
    }
    bool RequireClient() {
        if (client) return true;
        Fail("Not connected to a MongoDB server");
        return false;
    }
    // JSON text -> BSON; null with lastError set on failure. The two texts
    // differ by one comma, as the operator-facing messages always have.
    BsonPtr FromJson(const std::string& json, bool secondDocument) {
        bson_error_t error;
        bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), ssize_t(json.size()), &error);
        if (!doc)
            Fail(Format(secondDocument ? "Failed to convert JSON command to BSON. JSON: [%s], error: [%s]"
                                       : "Failed to convert JSON command to BSON. JSON: [%s] error: [%s]",
                        json.c_str(), error.message));
        // Wrapping even a null result lets callers test it with operator bool.
        return BsonPtr(doc);
    }
};

// Called only from the constructor; Connect does not reread the settings.
void MongoDbConnection::Impl::ReadSettings(const std::string& pseudoClientName, const std::string& instanceName) {
    ReadTlsSettings(pseudoClientName, instanceName);
    ReadSocketTimeout();
}

void MongoDbConnection::Impl::ReadTlsSettings(const std::string& pseudoClientName, const std::string& instanceName) {
    // Both names must be non-empty for the suffixed keys to be tried. With "web" and "db1", the
    // enable key becomes "bEnableMongoSSL_web_db1".
    const bool haveSuffix = !pseudoClientName.empty() && !instanceName.empty();
    const std::string suffix = pseudoClientName + "_" + instanceName;
    auto composite = [&](const char* key) { return std::string(key) + "_" + suffix; };

    bool enabled = false;
    // A suffixed key that exists but is false does not disable TLS, because the plain key is still
    // consulted.
    if (haveSuffix && TWPlatformInfo::getBoolean(kSection, composite(kEnableSsl), enabled) && enabled) {
        ZULOG(2, "SSL is enabled with additional setting [%s_%s_%s]", kEnableSsl, pseudoClientName.c_str(),
              instanceName.c_str());
    } else if (TWPlatformInfo::getBoolean(kSection, kEnableSsl, enabled) && enabled) {
        ZULOG(2, "SSL is enabled with additional setting [%s]", kEnableSsl);
    } else {
        ZULOG(2, "Additional setting [%s] is not found to enable TLS/SSL parameters", kEnableSsl);
        // TLS stays disabled, and no TLS path or password is read.
        return;
    }
    sslEnabled = true;

    // The composite value wins when it exists and is not empty.
    auto readString = [&](const char* key, std::string& out) {
        std::string value;
        if (haveSuffix && TWPlatformInfo::getString(kSection, composite(key), value) && !value.empty()) {
            out = value;
            return;
        }
        // Cleared so nothing from the suffixed lookup carries over; out then takes whatever the
        // plain lookup leaves, starting from empty.
        value.clear();
        TWPlatformInfo::getString(kSection, key, value);
        out = value;
    };
    readString(kPemKeyFile, pemKeyFile);
    readString(kCaFile, caFile);
    // Returning here leaves sslEnabled set with no CA file, so SetTlsOptions refuses at Connect
    // and the failure shows there. The password is not read.
    if (caFile.empty()) {
        ZULOG_ERROR("CA File is mandatory when SSL is enabled. Returning Failure. Provide full "
                    "path to the CA file using setting [%s]",
                    kCaFile);
        return;
    }
    readString(kPemKeyPassword, pemKeyPassword);
    // An empty password leaves pem_pwd unset in SetTlsOptions.
    if (pemKeyPassword.empty()) return;
    char buffer[kPasswordBufferSize];
    // length goes in as the buffer capacity and is used on return as the decrypted length passed
    // to assign.
    size_t length = sizeof(buffer);
    if (TWPassword::decrypt(pemKeyPassword, buffer, length)) {
        // The encrypted text is wiped before being overwritten. When decryption fails, it stays as
        // read.
        explicit_bzero(pemKeyPassword.data(), pemKeyPassword.size());
        pemKeyPassword.assign(buffer, length);
    } else {
        ZULOG_ERROR("Failed to decrypt the PEM key password");
    }
    // Wiped on both paths because, after a successful decrypt, it holds the plaintext.
    explicit_bzero(buffer, sizeof(buffer));
}

void MongoDbConnection::Impl::ReadSocketTimeout() {
    int64_t seconds = 0;
    // Only positive values are taken, and larger values are clamped: 5,000,000,000 becomes
    // 4,294,967,295.
    if (TWPlatformInfo::getNumber(kSection, kSocketTimeout, seconds) && seconds > 0) {
        socketTimeoutSec = seconds > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(seconds);
        ZULOG(2, "Found setting for mongo connection wait timeout [%u] seconds", socketTimeoutSec);
    } else {
        ZULOG(2, "Using default wait timeout (300 secs) for mongoc driver connections");
    }
}

// Runs only after Release, so uri and client start null. On a false return, lastError is set, and
// Connect releases whatever handle was already made.
bool MongoDbConnection::Impl::CreateClient(const std::string& host, int port, const std::string& user,
                                           const std::string& password) {
    const std::string uriText = "mongodb://" + host + ":" + std::to_string(port);
    bson_error_t error;
    uri = mongoc_uri_new_with_error(uriText.c_str(), &error);
    if (!uri) {
        // Set directly rather than through Fail; Connect has already cleared domain and code, and
        // it logs this message.
        lastError = "failed to parse URI: " + uriText + " error message: " + error.message;
        return false;
    }
    if (authSkip) ZULOG(2, "Ignoring authentication params");
    // Credentials go into the URI only when both are non-empty and auth is not skipped. Otherwise
    // the client connects without authenticating.
    if (!user.empty() && !password.empty() && !authSkip) {
        if (!mongoc_uri_set_username(uri, user.c_str())) {
            lastError = "Unable to set username: [" + user + "] for mongodb connection";
            return false;
        }
        if (!mongoc_uri_set_password(uri, password.c_str())) {
            lastError = "Unable to set password for mongodb connection";
            return false;
        }
    }
    if (socketTimeoutSec != 0) {
        ZULOG(2, "Using socket timeout [%u] seconds", socketTimeoutSec);
        // The driver takes milliseconds as a 32-bit integer.
        const int64_t ms = int64_t(socketTimeoutSec) * 1000;
        mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, ms > INT32_MAX ? INT32_MAX : int32_t(ms));
    }
    // The driver builds the client without contacting the server, so an unreachable host or
    // refused credentials show up only at the first command.
    client = mongoc_client_new_from_uri(uri);
    if (!client) {
        lastError = "failed to connect to client";
        return false;
    }
    if (sslSkip) ZULOG(2, "Ignoring SSL params");
    // The app name and TLS options are applied here, before the client has been used, because the
    // driver accepts them only then.
    mongoc_client_set_appname(client, kAppName);
    // TLS is configured only when the settings enabled it and this connection does not skip it,
    // the same test IsSSLActive makes.
    if (sslEnabled && !sslSkip) return SetTlsOptions();
    return true;
}

bool MongoDbConnection::Impl::SetTlsOptions() {
    ZULOG(2, "Setting SSL params");
    // Reached when ReadTlsSettings found TLS enabled but no CA file.
    if (caFile.empty()) {
        lastError = "CA File path is empty. CA File path is mandatory when SSL is enabled.";
        ZULOG_ERROR("%s", lastError.c_str());
        return false;
    }
    // Every other option stays at its zero value: certificate and host-name
    // validation remain strict.
    mongoc_ssl_opt_t options;
    std::memset(&options, 0, sizeof(options));
    // The struct points into Impl's strings, which nothing reassigns after construction and which
    // live as long as the client.
    options.ca_file = caFile.c_str();
    if (!pemKeyFile.empty()) options.pem_file = pemKeyFile.c_str();
    if (!pemKeyPassword.empty()) options.pem_pwd = pemKeyPassword.c_str();
    mongoc_client_set_ssl_opts(client, &options);
    return true;
}

// Empty names make ReadTlsSettings skip the suffixed keys.
MongoDbConnection::MongoDbConnection() : MongoDbConnection(std::string(), std::string()) {}

MongoDbConnection::MongoDbConnection(const std::string& pseudoClientName, const std::string& instanceName)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->ReadSettings(pseudoClientName, instanceName);
}

// Disconnect frees the driver handles; Impl's destructor then wipes the password.
MongoDbConnection::~MongoDbConnection() { Disconnect(); }

bool MongoDbConnection::Connect(const std::string& host, int port, const std::string& user,
                                const std::string& password) {
    // Reuse compares only the host, case-insensitively, and the port, not the credentials, so
    // "DB1" and "db1" on the same port reuse the client.
    if (m_impl->client && port == m_port && strcasecmp(host.c_str(), m_host.c_str()) == 0) {
        ZULOG(3, "Reusing existing connection to [%s:%d]", host.c_str(), port);
        return false;
    }
    // Any earlier client is dropped and the error state cleared before the new attempt, so a
    // failed attempt never leaves the old connection in place.
    m_impl->Release();
    m_impl->lastError.clear();
    m_impl->lastErrorDomain = m_impl->lastErrorCode = 0;
    // Success here only means a client object exists; see CreateClient.
    if (m_impl->CreateClient(host, port, user, password)) {
        m_host = host;
        m_port = port;
        ZULOG(2, "Connected to [%s:%d]", host.c_str(), port);
        return false;
    }
    // Frees whatever CreateClient built before it failed, such as a parsed uri when client
    // creation failed.
    m_impl->Release();
    m_host.clear();
    m_port = 0;
    ZULOG_ERROR("Failed to coonnect to [%s:%d]", host.c_str(), port);
    if (!m_impl->lastError.empty()) ZULOG_ERROR("[%s]", m_impl->lastError.c_str());
    return true;
}

// When not connected, this only resets host and port, because Release skips null handles.
void MongoDbConnection::Disconnect() {
    m_impl->Release();
    m_host.clear();
    m_port = 0;
}

// Unlike most operations, this returns true on success. Without a client it returns false and
// records no error.
bool MongoDbConnection::CheckConnection() {
    if (!m_impl->client || !m_impl->uri) return false;
    // { ping: 1 } is sent to the admin database, the usual target for server-level commands.
    BsonPtr ping(BCON_NEW("ping", BCON_INT32(1)));
    StackReply reply;
    bson_error_t error;
    if (!mongoc_client_command_simple(m_impl->client, "admin", ping.get(), nullptr, &reply.doc, &error)) {
        m_impl->Fail(Format("Check connection failed, error message: [%s]", error.message), error);
        return false;
    }
    ZULOG(3, "jsonOut=[%s]", ForLog(ToRelaxedJson(&reply.doc)).c_str());
    return true;
}

// On failure jsonReply is left unchanged. On success it holds the whole reply, including its ok
// field.
bool MongoDbConnection::RunCommand(const std::string& database, const std::string& jsonCommand, bool slaveOk,
                                   std::string& jsonReply) {
    ZULOG(3, "database:[%s], command:[%s], slaveOK:[%s]", database.c_str(), jsonCommand.c_str(),
          slaveOk ? "true" : "false");
    // RequireClient records "Not connected" and clears domain and code, so GetLastServerErrorCode
    // then returns 0.
    if (!m_impl->RequireClient()) return true;
    BsonPtr command = m_impl->FromJson(jsonCommand, false);
    if (!command) return true;
    std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter> prefs(
        mongoc_read_prefs_new(slaveOk ? MONGOC_READ_SECONDARY_PREFERRED : MONGOC_READ_PRIMARY));
    StackReply reply;
    bson_error_t error;
    // A reply whose ok is 0 also makes this call fail, and the server's code is kept for
    // GetLastServerErrorCode.
    if (!mongoc_client_command_simple(m_impl->client, database.c_str(), command.get(), prefs.get(), &reply.doc,
                                      &error)) {
        m_impl->Fail(Format("Run admin command failed, error message: [%s]", error.message), error);
        return true;
    }
    jsonReply = ToRelaxedJson(&reply.doc);
    ZULOG(6, "jsonOut=[%s]", ForLog(jsonReply).c_str());
    return false;
}

bool MongoDbConnection::RunAdminCommand(const std::string& jsonCommand, bool slaveOk, std::string& jsonReply) {
    // Server-level commands are run against the admin database.
    return RunCommand("admin", jsonCommand, slaveOk, jsonReply);
}

bool MongoDbConnection::UpdateOne(const std::string& database, const std::string& collection,
                                  const std::string& jsonFilter, const std::string& jsonUpdate,
                                  std::string& jsonReply) {
    if (!m_impl->RequireClient()) return true;
    // Both documents are parsed before any driver handle is taken, so bad JSON fails without
    // contacting the server.
    BsonPtr filter = m_impl->FromJson(jsonFilter, false);
    if (!filter) return true;
    // The second flag only selects the variant of the error text.
    BsonPtr update = m_impl->FromJson(jsonUpdate, true);
    if (!update) return true;
    std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
        mongoc_client_get_collection(m_impl->client, database.c_str(), collection.c_str()));
    StackReply reply;
    bson_error_t error;
    // The reply written here is the driver's update result, returned as JSON only on success.
    if (!mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, &reply.doc, &error)) {
        m_impl->Fail(Format("Update failed, error: [%s]", error.message), error);
        return true;
    }
    jsonReply = ToRelaxedJson(&reply.doc);
    return false;
}

bool MongoDbConnection::DeleteOne(const std::string& database, const std::string& collection,
                                  const std::string& jsonFilter) {
    if (!m_impl->RequireClient()) return true;
    BsonPtr filter = m_impl->FromJson(jsonFilter, false);
    if (!filter) return true;
    std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
        mongoc_client_get_collection(m_impl->client, database.c_str(), collection.c_str()));
    bson_error_t error;
    // No reply document is requested, so the caller learns only success or failure, not how many
    // documents matched.
    if (!mongoc_collection_delete_one(coll.get(), filter.get(), nullptr, nullptr, &error)) {
        m_impl->Fail(Format("Delete failed, error: [%s]", error.message), error);
        return true;
    }
    return false;
}

bool MongoDbConnection::getDocumentsFromCollection(const std::string& database, const std::string& collection,
                                                   std::vector<std::string>& documents, std::string filter,
                                                   std::string options) {
    // filter is taken by value so an empty one can be replaced with "{}" locally.
    if (filter.empty()) filter = "{}";
    ZULOG(3, "Filter: [%s]", filter.c_str());
    ZULOG(3, "Options: [%s]", options.c_str());
    if (!m_impl->RequireClient()) return true;
    BsonPtr filterDoc = m_impl->FromJson(filter, false);
    if (!filterDoc) return true;
    // Stays null when options is empty, which the driver reads as no find options.
    BsonPtr optionsDoc;
    if (!options.empty()) {
        optionsDoc = m_impl->FromJson(options, true);
        if (!optionsDoc) return true;
    }
    std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
        mongoc_client_get_collection(m_impl->client, database.c_str(), collection.c_str()));
    std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
        mongoc_collection_find_with_opts(coll.get(), filterDoc.get(), optionsDoc.get(), nullptr));
    // Each document from the cursor is valid only until the next call, so it is converted to JSON
    // at once.
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) documents.push_back(ToRelaxedJson(doc));
    // A failed query (refused credentials, lost server) must not read as an
    // empty result.
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) {
        m_impl->Fail(Format("Find on [%s.%s] failed, error: [%s]", database.c_str(), collection.c_str(), error.message),
                     error);
        return true;
    }
    return false;
}

// Returns true on success, unlike the document operations. Without a client it returns false, with
// lastError set by RequireClient.
bool MongoDbConnection::GetCollectionsInDatabase(const std::string& database, std::vector<std::string>& names) {
    if (!m_impl->RequireClient()) return false;
    std::unique_ptr<mongoc_database_t, DatabaseDeleter> db(
        mongoc_client_get_database(m_impl->client, database.c_str()));
    if (!db) {
        ZULOG_ERROR("Failed to initialize mongoc database object");
        return false;
    }
    bson_error_t error;
    char** list = mongoc_database_get_collection_names_with_opts(db.get(), nullptr, &error);
    if (!list) {
        ZULOG_ERROR("Failed to get collections from database with error : [%s]\n", error.message);
        m_impl->lastError = error.message;
        return false;
    }
    // Names are appended, so a caller reusing the vector keeps its earlier entries.
    AppendNames(list, names);
    return true;
}

bool MongoDbConnection::GetDatabasesList(std::vector<std::string>& names) {
    if (!m_impl->RequireClient()) return false;
    bson_error_t error;
    char** list = mongoc_client_get_database_names_with_opts(m_impl->client, nullptr, &error);
    if (!list) {
        ZULOG_ERROR("Failed to get databases with error : [%s]\n", error.message);
        m_impl->lastError = error.message;
        return false;
    }
    AppendNames(list, names);
    return true;
}

const char* MongoDbConnection::GetLastErrorMsg() const { return m_impl->lastError.c_str(); }

int MongoDbConnection::GetLastServerErrorCode() const {
    const uint32_t domain = m_impl->lastErrorDomain;
    // Only errors from server replies (command, query or write-concern failures) return the code.
    // Other domains, and a Fail without a driver error, give 0.
    if (domain == MONGOC_ERROR_SERVER || domain == MONGOC_ERROR_QUERY || domain == MONGOC_ERROR_WRITE_CONCERN)
        return int(m_impl->lastErrorCode);
    return 0;
}

bool MongoDbConnection::LastErrorWasAuthentication() const {
    // Authentication refused during the driver's hand-shake carries the CLIENT domain, not a
    // server code, so GetLastServerErrorCode would report 0 for it.
    return m_impl->lastErrorDomain == MONGOC_ERROR_CLIENT && m_impl->lastErrorCode == MONGOC_ERROR_CLIENT_AUTHENTICATE;
}

bool MongoDbConnection::LastErrorWasServerTooOld() const {
    return m_impl->lastErrorDomain == MONGOC_ERROR_PROTOCOL &&
           m_impl->lastErrorCode == MONGOC_ERROR_PROTOCOL_BAD_WIRE_VERSION;
}

bool MongoDbConnection::isSslEnabled() const { return m_impl->sslEnabled; }
// Both must hold: a skip set for this connection overrides the settings.
bool MongoDbConnection::IsSSLActive() const { return m_impl->sslEnabled && !m_impl->sslSkip; }

bool MongoDbConnection::getSslCAFile(std::string& value) const {
    // Copies the value read at construction, whether or not TLS is active.
    value = m_impl->caFile;
    return !value.empty();
}
bool MongoDbConnection::getSslPEMKeyFile(std::string& value) const {
    value = m_impl->pemKeyFile;
    return !value.empty();
}
bool MongoDbConnection::getSslPEMKeyPassword(std::string& value) const {
    value = m_impl->pemKeyPassword;
    return !value.empty();
}

bool MongoDbConnection::GetSslSkipState() const { return m_impl->sslSkip; }
bool MongoDbConnection::GetAuthSkipState() const { return m_impl->authSkip; }
// A later Connect to the same host and port reuses the existing client, so a changed skip state
// only applies once a new client is built.
void MongoDbConnection::SetSslSkipState(const bool& skip) { m_impl->sslSkip = skip; }
void MongoDbConnection::SetAuthSkipState(const bool& skip) { m_impl->authSkip = skip; }

} // namespace MongoDbKax
