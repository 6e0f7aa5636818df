#pragma once
// Writes that keep a kit deployment's oplog moving while a test backs it up.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "access/MongoDbConnection.h"

namespace MongoDbKax::testing {

// Inserts, updates (single, multi, upsert) and deletes on collections
// "orders" and "users" of one database, from a thread of its own until
// stopped, so that backups run while the oplog moves. Updates aim at
// "orders" documents with _id 0 to 99 when they exist.
class Writer {
public:
    void Start(const std::string& host, int port, const std::string& db) {
        m_stop = false;
        m_thread = std::thread([this, host, port, db] {
            MongoDbConnection c;
            if (c.Connect(host, port, "", "")) {
                m_errors.push_back(std::string("no connection: ") + c.GetLastErrorMsg());
                return;
            }
            while (!m_stop) {
                const int i = m_next++;
                const std::string n = std::to_string(i);
                std::string command;
                switch (i % 6) {
                case 0:
                    command = R"({"insert": "orders", "documents": [{"_id": "w)" + n + R"(", "qty": )" +
                              std::to_string(i % 7) + "}]}";
                    break;
                case 1:
                    command = R"({"update": "orders", "updates": [{"q": {"_id": )" + std::to_string(i % 100) +
                              R"(}, "u": {"$inc": {"qty": 1}, "$set": {"by": )" + n + "}}}]}";
                    break;
                case 2:
                    command = R"({"insert": "users", "documents": [{"_id": "u)" + n + R"(", "n": )" + n + "}]}";
                    break;
                case 3:
                    command = R"({"delete": "orders", "deletes": [{"q": {"_id": "w)" + std::to_string(i - 9) +
                              R"("}, "limit": 1}]})";
                    break;
                case 4:
                    command = R"({"update": "users", "updates": [{"q": {"_id": "up)" + std::to_string(i % 5) +
                              R"("}, "u": {"$inc": {"n": 1}}, "upsert": true}]})";
                    break;
                default:
                    command = R"({"update": "orders", "updates": [{"q": {"qty": )" + std::to_string(i % 7) +
                              R"(}, "u": {"$set": {"seen": )" + n + R"(}}, "multi": true}]})";
                    break;
                }
                std::string reply;
                if (c.RunCommand(db, command, false, reply))
                    m_errors.push_back(command + ": " + c.GetLastErrorMsg());
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        });
    }
    // Stops the writes; what failed, one line each.
    std::vector<std::string> Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_errors;
    }
    ~Writer() { Stop(); }
    int Writes() const { return m_next; }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_next{0};
    std::vector<std::string> m_errors;
};

} // namespace MongoDbKax::testing
