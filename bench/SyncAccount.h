#pragma once

// An account as the sync benchmarks mirror it: machines and sessions, each with its own data key, with sealed
// metadata and an agent state that holds a pending request, a completed one and a question, so that every
// summary, approval and resume verdict has real work to do.

#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/SessionEncryptor.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Support/JsonValue.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace BenchAccount {

using nlohmann::json;

constexpr int machineCount = 20;

inline QString seal(const QByteArray& key, const json& document) {
    return QString::fromLatin1(
        KivoKit::DataKeySessionEncryptor(key).encrypt(KivoKit::Json::dump(document)).toBase64());
}

// A fixed data key per index, so that runs compare.
inline QByteArray dataKey(int index) {
    QByteArray key(32, '\0');
    for (int i = 0; i < 32; ++i)
        key[i] = char((index * 131 + i * 17) & 0xff);
    return key;
}

inline std::vector<KivoKit::Machine> machines(const KivoKit::AccountKeys& keys) {
    std::vector<KivoKit::Machine> list;
    for (int m = 0; m < machineCount; ++m) {
        const QByteArray key = dataKey(1000000 + m);
        KivoKit::Machine machine;
        machine.id = QStringLiteral("machine-%1").arg(m);
        machine.metadata =
            seal(key, {{"host", "host-" + std::to_string(m)}, {"resumeSupportRPCAvailable", m % 2 == 0}});
        machine.dataEncryptionKey = QString::fromLatin1(keys.wrap(key).toBase64());
        machine.active = m % 3 != 0;
        machine.activeAt = m;
        list.push_back(machine);
    }
    return list;
}

// Session i of `count`, sealed with dataKey(i).
inline KivoKit::Session session(const KivoKit::AccountKeys& keys, int i, int count) {
    const std::string n = std::to_string(i);
    const QByteArray key = dataKey(i);
    KivoKit::Session session;
    session.id = QStringLiteral("session-%1").arg(i);
    session.seq = i;
    session.createdAt = 1700000000000 + i;
    session.updatedAt = 1700000000000 + (i * 7919) % count;
    session.active = i % 4 != 0;
    session.activeAt = session.updatedAt;
    session.metadata = seal(key, {{"path", "/home/user/project-" + n},
                                  {"host", "host-" + std::to_string(i % machineCount)},
                                  {"machineId", "machine-" + std::to_string(i % machineCount)},
                                  {"summary", {{"text", "Fix the failing test in module " + n}}},
                                  {"flavor", i % 2 ? "claude" : "codex"},
                                  {"claudeSessionId", "c-" + n},
                                  {"permissionMode", "default"}});
    session.metadataVersion = 3;
    session.agentState = seal(
        key,
        {{"requests",
          {{"req-" + n,
            {{"tool", "Bash"}, {"arguments", {{"command", "make test MODULE=" + n}}}, {"createdAt", i}}}}},
         {"completedRequests",
          {{"done-" + n,
            {{"tool", "Edit"},
             {"arguments", {{"file_path", "/home/user/project-" + n + "/src/main.c"}}},
             {"status", "approved"},
             {"createdAt", i - 1}}}}},
         {"communications",
          {{"ask-" + n,
            {{"kind", "form"},
             {"createdAt", i},
             {"form",
              {{"questions", {{{"question", "Continue?"}, {"options", {{{"label", "Yes"}}}}}}}}}}}}}});
    session.agentStateVersion = 5;
    session.dataEncryptionKey = QString::fromLatin1(keys.wrap(key).toBase64());
    return session;
}

} // namespace BenchAccount
