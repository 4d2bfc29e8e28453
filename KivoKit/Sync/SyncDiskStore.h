#pragma once

// The sync engine's local cache: a folder of JSON files that keeps, between runs, the encrypted messages of
// the sessions whose timelines were opened ("Messages/<encoded id>.json"), the outbox ("Outbox.json"), the
// composer drafts ("Drafts.json"), the last session and machine lists ("ListCache.json") and the sessions'
// wrapped data keys ("SessionKeys.json").
//
// The store never reports an error: a missing or undecodable file loads as the empty value, and a write that
// fails is dropped (the old file stays whole, since every write replaces the file atomically). One exception
// protects queued messages: an outbox file that exists but cannot be read is moved aside to
// "Outbox.json.corrupt-<ms>" and logged, so that the next save cannot overwrite what it still holds.
//
// The folder is 0700 and its files 0600, since they hold decrypted user text. Every operation runs
// synchronously under one lock per folder, shared by every store of the process on that folder, so that two
// stores on one folder never interleave their file work.

#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Sync/PersistedRecords.h"

#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace KivoKit {

class SyncDiskStore {
public:
    // `directory` is the cache folder; an empty text means defaultDirectory(). The folder and its "Messages"
    // folder are created here; a failure is ignored (later writes then fail and loads give empty values).
    explicit SyncDiskStore(const QString& directory = QString());

    SyncDiskStore(const SyncDiskStore&) = delete;
    SyncDiskStore& operator=(const SyncDiskStore&) = delete;

    // "Vantor/Sync" in the XDG data folder, else in the temporary folder.
    static QString defaultDirectory();
    // "Vantor/Sync" in `dataFolder`, or in the temporary folder when `dataFolder` is empty.
    static QString defaultDirectoryIn(const QString& dataFolder);
    // The file name of a session's message file: the id percent-encoded (Unicode letters, marks and digits
    // and "-._~" kept; every other character as %XX per UTF-8 byte) + ".json". An id that is not valid
    // UTF-16 (a lone surrogate) gets "+" and the hexadecimal of its code units instead, which no valid id can
    // produce and which is the same on every save.
    static QString messageFileName(const QString& sessionId);

    const QString& root() const { return m_root; }
    const QString& cacheRoot() const { return m_cacheRoot; }

    // The session's cached messages by seq ascending (equal seqs in file order); empty when there are none.
    std::vector<SessionMessage> loadMessages(const QString& sessionId) const;
    // Keeps the messages whose content kind is "encrypted", sorts them stably by seq and rewrites the file.
    void saveMessages(const QString& sessionId, const std::vector<SessionMessage>& messages);
    // Whether a message is kept in the message file: its content kind is "encrypted".
    static bool isCached(const SessionMessage& message);
    // A message's text in the message file; empty when it cannot be encoded.
    static QByteArray encodeMessage(const SessionMessage& message);
    // Rewrites the message file from texts of encodeMessage(), which the caller has kept and sorted as
    // saveMessages() would: the same file, without encoding every message again. An empty text drops the
    // write, as an encoding failure does in saveMessages().
    void saveMessageLines(const QString& sessionId, const std::vector<QByteArray>& lines);

    // An outbox file that exists but cannot be read or decoded is moved aside first (see above).
    OutboxMap loadOutbox() const;
    // False (and logged) when the file could not be written.
    bool saveOutbox(const OutboxMap& outbox);

    std::map<QString, QString> loadDrafts() const;
    void saveDrafts(const std::map<QString, QString>& drafts);

    PersistedListCache loadListCache() const;
    void saveListCache(const PersistedListCache& cache);

    std::map<QString, QString> loadSessionKeys() const;
    void saveSessionKeys(const std::map<QString, QString>& keys);

    // Removes the folder with everything in it, then creates it and "Messages" again.
    void wipeAll();
    // Removes the session's message file and its entries in the outbox, drafts and session-key files. A file
    // that is missing or does not decode is left as it is (a bad outbox is moved aside); none is created.
    void deleteSession(const QString& sessionId);

private:
    void createFolders() const;
    OutboxMap readOutbox(bool* present) const;

    QString m_root;
    QString m_cacheRoot;
    bool m_tightenRoot = false;
    std::shared_ptr<std::mutex> m_lock;
};

} // namespace KivoKit
