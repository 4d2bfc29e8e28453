// "access.key" and "settings.json": what counts as bound, what a pairing writes, and what it must not touch.

#include "ModelTestSupport.h"

#include "VantorMac/App/CredentialFiles.h"

#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Support/AtomicFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

#include <sys/stat.h>

using namespace ModelTest;

namespace {

// The two constants are one value, as bytes and as the Base64 text that the files hold; change
// them together.
const QByteArray legacySecret(32, '\x01');
const char legacySecretBase64[] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
// 32 bytes 0x02..0x21 and the fingerprint of its first 8 bytes.
const char publicKeyBase64[] = "AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE=";
const char publicKeyFingerprint[] = "0203040506070809";
// 31 bytes: not a usable public key.
const char shortKeyBase64[] = "AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fIA==";

// Derived through the account keys rather than written out, so it differs from
// `publicKeyFingerprint` and a test can tell which of the two keys the model used.
QString legacyFingerprint() {
    return CredentialFiles::fingerprint(KivoKit::AccountKeys(legacySecret).contentPublicKey());
}

// Bytes that do not parse, or that hold an array, give an empty object. A check that a key is
// absent would then pass as well, so pair it with one for a value that must be there.
QJsonObject jsonObject(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

// Qt also reports what the current user may do, in separate User bits; these are masked off, or a
// file of mode 0600 would not compare equal to the two owner bits. Group and other bits stay in,
// so one stray read permission fails the comparison.
QFileDevice::Permissions modeOf(const QString& path) {
    return QFile::permissions(path) &
           (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
            QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

// Collects the credential warnings while alive.
class CredentialLog {
public:
    // Qt's message handler is a plain function without a context pointer, so the lines live in a
    // static list that all instances share. Each new instance empties it, so keep only one alive
    // at a time.
    CredentialLog() {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&CredentialLog::handle);
    }
    // Puts back the handler that was there before, so messages after the scope go their usual way.
    ~CredentialLog() { qInstallMessageHandler(m_previous); }
    static const QStringList& lines() { return s_lines; }

private:
    // Messages that do not match are dropped while the log is alive, not passed on to the previous
    // handler.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type >= QtWarningMsg &&
            QLatin1String(context.category) == QLatin1String("dev.vantor.app.credentials"))
            s_lines << text;
    }
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

// The tests plant files in the fixture's folder, drive the model, and then compare both the files
// on disk and what the model says. Pairing runs against a scripted client: `beginSteps` and
// `pollSteps` hold its replies in order, and `onComplete` gives the outcome to be written.
class CredentialsTest : public ModelFixture {
protected:
    void TearDown() override {
        // The hook is static and the hooks set here capture the test object, so it has to be
        // cleared before the fixture goes; otherwise a later test's file writes would call into a
        // destroyed object.
        KivoKit::AtomicFile::setFaultHook({});
        ModelFixture::TearDown();
    }

    // Opens a window, lets the phone answer, and waits for the write.
    void pairWith(TerminalPairingOutcome outcome) {
        pairingClient->beginSteps.push_back(
            FakePairingClient::grant(QStringLiteral("ABC123"), wallOrigin.addSecs(600)));
        // The first poll already says yes, so settle() alone carries the pairing to its end. Tests
        // that need a gap put a pending reply first and then advance the clock.
        pairingClient->pollSteps.push_back(FakePairingClient::authorized());
        // The outcome is captured by copy, as the callback runs later, from within settle().
        pairingClient->onComplete = [outcome](const auto&, const auto&) {
            return outcome;
        };
        model->startPairing();
        settle();
    }

    // Static, so that callbacks without captures can use it too. The fingerprint given is the one
    // that belongs to this public key, so it agrees with what the model works out when it loads
    // the written file.
    static TerminalPairingOutcome dataKeyOutcome() {
        return {QStringLiteral("token-2"),
                TerminalPairingOutcome::DataKey{QByteArray::fromBase64(publicKeyBase64), QByteArray(32, 'M')},
                QString::fromLatin1(publicKeyFingerprint)};
    }
};

// Being bound takes a string token and one usable key: a public key of 32 bytes together with a
// machine key, or else a secret of 32 bytes. Where both are usable the public key gives the
// fingerprint, and a public key without its machine key does not count.
TEST_F(CredentialsTest, LoadRules) {
    const QString pk = QString::fromLatin1(publicKeyBase64);
    const QString secret = QString::fromLatin1(legacySecretBase64);
    const struct {
        QString accessKey;
        bool bound;
        QString fingerprint;
    } cases[] = {
        {QStringLiteral(R"({"token":"t","secret":"%1","encryption":{"publicKey":"%2","machineKey":"bWs="}})")
             .arg(secret, pk),
         true, QString::fromLatin1(publicKeyFingerprint)},
        // An unusable public key falls back to the secret.
        {QStringLiteral(R"({"token":"t","secret":"%1","encryption":{"publicKey":"%2","machineKey":"bWs="}})")
             .arg(secret, QString::fromLatin1(shortKeyBase64)),
         true, legacyFingerprint()},
        {QStringLiteral(R"({"token":"t","secret":"%1"})").arg(secret), true, legacyFingerprint()},
        {QStringLiteral(R"({"token":"t"})"), false, QString()},
        {QStringLiteral(R"({"token":"t","secret":"AQID"})"), false, QString()},
        {QStringLiteral(R"({"secret":"%1"})").arg(secret), false, QString()},
        {QStringLiteral(R"({"token":7,"secret":"%1"})").arg(secret), false, QString()},
        {QStringLiteral(R"({"token":"t","encryption":{"publicKey":"%1"}})").arg(pk), false, QString()},
        {QStringLiteral("not json"), false, QString()},
        // Null optionals are absent, not a decoding failure.
        {QStringLiteral(R"({"token":"t","secret":"%1","encryption":null})").arg(secret), true,
         legacyFingerprint()},
        {QStringLiteral(R"({"token":"t","secret":null,"encryption":{"publicKey":"%1","machineKey":"bWs="}})")
             .arg(pk),
         true, QString::fromLatin1(publicKeyFingerprint)},
    };
    // One model serves all the cases, so each load also has to replace what the one before left:
    // the token-only case follows a bound one and must clear its fingerprint.
    auto& m = make();
    for (const auto& c : cases) {
        writeFile(accessKey(), c.accessKey.toUtf8());
        writeFile(settingsFile(), R"({"machineId":"machine-9"})");
        m.loadCredentials();
        EXPECT_EQ(m.credentialsExist(), c.bound) << c.accessKey.toStdString();
        EXPECT_EQ(m.accountFingerprint(), c.fingerprint) << c.accessKey.toStdString();
        // The time of binding is present exactly when the credentials count as bound.
        EXPECT_EQ(m.boundSince().has_value(), c.bound);
    }
}

// Credentials that exist but cannot be used leave the Mac unpaired, and the log says why, once per cause, and
// never with the content; a file that is simply absent is no problem worth a line.
TEST_F(CredentialsTest, UnusableCredentialsAreExplainedOnceWithoutTheirContent) {
    // A marker that is easy to find: if any part of the file's content leaked into the log along
    // with the token, the search for CONFIDENTIAL below would hit it.
    const QByteArray token = "tok-CONFIDENTIAL";
    const QByteArray secret = legacySecretBase64;
    // Returns a function that writes later, not at once: the table is built before the loop, and
    // each file may only be planted after the previous one is gone. The bytes are copied into it.
    auto write = [this](const QByteArray& bytes) {
        return [this, bytes] {
            return writeFile(accessKey(), bytes);
        };
    };
    // Each case has a cause of its own, and `why` is the part of the log line that names it. The
    // last three must be turned down without a full read: opening a pipe with no writer can block,
    // /dev/zero has no end, and the 2 MiB file (2 << 20 bytes) is valid JSON that is refused for
    // its size alone.
    const struct {
        const char* name;
        // Tells whether planting worked. A general function, because a pipe and a link are made by
        // other calls than a file write.
        std::function<bool()> plant;
        const char* why;
    } cases[] = {
        {"not JSON", write("token=" + token), "not a JSON object"},
        {"no token", write(R"({"secret":")" + secret + R"("})"), "\"token\" is missing"},
        {"secret of the wrong type", write(R"({"token":")" + token + R"(","secret":7})"),
         "\"secret\" is not a string"},
        {"public key not Base64",
         write(R"({"token":")" + token + R"(","encryption":{"publicKey":"%%%","machineKey":"bWs="}})"),
         "\"publicKey\" is not valid Base64"},
        {"public key of 31 bytes",
         write(R"({"token":")" + token + R"(","encryption":{"publicKey":")" + shortKeyBase64 +
               R"(","machineKey":"bWs="}})"),
         "31 bytes, not 32"},
        {"secret of 3 bytes", write(R"({"token":")" + token + R"(","secret":"AQID"})"), "3 bytes, not 32"},
        {"token only", write(R"({"token":")" + token + R"("})"), "neither"},
        {"named pipe", [this] { return ::mkfifo(QFile::encodeName(accessKey()).constData(), 0600) == 0; },
         "not a regular file"},
        {"link to /dev/zero", [this] { return QFile::link(QStringLiteral("/dev/zero"), accessKey()); },
         "not a regular file"},
        {"2 MiB", write(R"({"token":")" + token + R"(","pad":")" + QByteArray(2 << 20, 'x') + R"("})"),
         "too large"},
    };
    auto& m = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This removes a pipe or link itself, never the link's target. Without it the next case
        // would write into the pipe or through the link.
        QFile::remove(accessKey());
        m.loadCredentials(); // no file: nothing to report, and the next cause is reported afresh
        ASSERT_TRUE(c.plant());
        // Created after the load without a file, so it holds only what the two loads below report.
        CredentialLog log;
        m.loadCredentials();
        // The same cause a second time must add no line; the count of one below depends on it.
        m.loadCredentials();
        EXPECT_FALSE(m.credentialsExist());
        // An assertion that ends the test, since the lines after it index the first entry.
        ASSERT_EQ(log.lines().size(), 1) << log.lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(log.lines()[0].contains(QLatin1String(c.why))) << log.lines()[0].toStdString();
        EXPECT_FALSE(log.lines()[0].contains(QLatin1String("CONFIDENTIAL")));
        EXPECT_FALSE(log.lines()[0].contains(QLatin1String(secret)));
    }

    // The last case's oversized file is still there, so this goes straight from a reported problem
    // to no file at all, which must stay silent.
    CredentialLog log;
    QFile::remove(accessKey());
    m.loadCredentials();
    EXPECT_TRUE(log.lines().isEmpty());
}

// The id follows the settings only where both files decode. A file that does not decode leaves the
// known id alone, while settings that decode without the key clear it.
TEST_F(CredentialsTest, MachineIdComesOnlyFromADecodableSettingsFile) {
    auto& m = make();
    // "access.key" that decodes (even without usable keys) lets the settings be read.
    writeFile(accessKey(), R"({"token":"t"})");
    writeFile(settingsFile(), R"({"machineId":"machine-1"})");
    m.loadCredentials();
    EXPECT_EQ(m.machineID(), QStringLiteral("machine-1"));

    const struct {
        QByteArray accessKey;
        QByteArray settings;
        QString machineID;
    } cases[] = {
        {"not json", R"({"machineId":"machine-2"})", QStringLiteral("machine-1")}, // settings not consulted
        {R"({"token":"t"})", R"({"machineId":42})", QStringLiteral("machine-1")},  // wrong type: kept
        {R"({"token":"t"})", R"([1,2])", QStringLiteral("machine-1")},
        {R"({"token":"t"})", R"({"other":1})", QString()}, // no key: empty
    };
    // The order of the cases matters. The first load of a round still sees the "access.key" of the
    // round before: in the second round that is "not json", so the settings are not read and the
    // id is "machine-1" only because the first case kept it. A case that clears the id must
    // therefore not be followed by a round that starts with an undecodable "access.key".
    for (const auto& c : cases) {
        writeFile(settingsFile(), R"({"machineId":"machine-1"})");
        m.loadCredentials();
        writeFile(accessKey(), c.accessKey);
        writeFile(settingsFile(), c.settings);
        m.loadCredentials();
        EXPECT_EQ(m.machineID(), c.machineID) << c.settings.constData();
    }
}

TEST_F(CredentialsTest, PairingWritesBothFilesOwnerOnly) {
    // The keys stand out of order, the server is an old one, and `zeta` and `alpha` are foreign to
    // the pairing, so the checks below can tell an update in place from a file written anew.
    writeFile(
        settingsFile(),
        R"({"zeta":{"keep":[1,2.5,null]},"machineId":"machine-7","serverUrl":"https://old.example","alpha":true})");
    make();
    pairWith(dataKeyOutcome());
    // The message is optional and is only dereferenced when the assertion fails, that is, when
    // there is one.
    ASSERT_FALSE(model->hasErrorMessage()) << model->errorMessage()->toStdString();

    const QJsonObject credentials = jsonObject(readFile(accessKey()));
    EXPECT_EQ(credentials.value(QStringLiteral("token")).toString(), QStringLiteral("token-2"));
    // An answer with a data key stores the "encryption" object and no secret; the legacy answer
    // does the reverse.
    EXPECT_FALSE(credentials.contains(QStringLiteral("secret")));
    const QJsonObject encryption = credentials.value(QStringLiteral("encryption")).toObject();
    EXPECT_EQ(encryption.value(QStringLiteral("publicKey")).toString(), QString::fromLatin1(publicKeyBase64));
    EXPECT_EQ(encryption.value(QStringLiteral("machineKey")).toString(),
              QString::fromLatin1(QByteArray(32, 'M').toBase64()));

    const QByteArray settingsBytes = readFile(settingsFile());
    const QJsonObject settings = jsonObject(settingsBytes);
    EXPECT_EQ(settings.value(QStringLiteral("serverUrl")).toString(), QStringLiteral("https://relay.test"));
    EXPECT_EQ(settings.value(QStringLiteral("machineId")).toString(), QStringLiteral("machine-7"));
    // Three elements means that the null in the foreign array survived the rewrite too.
    EXPECT_EQ(
        settings.value(QStringLiteral("zeta")).toObject().value(QStringLiteral("keep")).toArray().size(), 3);
    EXPECT_TRUE(settings.value(QStringLiteral("alpha")).toBool());
    // Keys sorted, pretty-printed.
    EXPECT_LT(settingsBytes.indexOf("\"alpha\""), settingsBytes.indexOf("\"machineId\""));
    // Compares byte offsets in the raw text, because a parsed QJsonObject would not show the order
    // in the file.
    EXPECT_LT(settingsBytes.indexOf("\"serverUrl\""), settingsBytes.indexOf("\"zeta\""));
    EXPECT_TRUE(settingsBytes.contains('\n'));

    // Mode 0600, compared for equality: a missing owner bit fails as much as an extra one.
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    EXPECT_EQ(modeOf(accessKey()), ownerOnly);
    EXPECT_EQ(modeOf(settingsFile()), ownerOnly);
    // No load is called by the test, so the pairing itself must have brought the model up to date.
    EXPECT_TRUE(model->credentialsExist());
    EXPECT_EQ(model->accountFingerprint(), QString::fromLatin1(publicKeyFingerprint));
}

TEST_F(CredentialsTest, PairingCreatesTheKivoHomePrivate) {
    make();
    // Building the model must not create the folder; if it did, the mode checked below would not
    // be the one the pairing gives.
    ASSERT_FALSE(QFileInfo::exists(kivoHome()));
    pairWith(dataKeyOutcome());
    ASSERT_FALSE(model->hasErrorMessage()) << model->errorMessage()->toStdString();
    // Mode 0700: a folder needs the execute bit for its owner to reach the files in it.
    EXPECT_EQ(modeOf(kivoHome()), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(CredentialsTest, LegacyAnswerWritesTheSecretAndKeepsForeignSettings) {
    // A machine id of the wrong type is never replaced; a JSON array is reset to an object.
    const struct {
        QByteArray before;
        // Undefined stands for a key that must be absent: QJsonObject::value() returns it for a
        // missing key, so one comparison covers both kinds of case.
        QJsonValue machineId;
    } cases[] = {
        {R"({"machineId":12})", QJsonValue(12)},
        {R"([1,2,3])", QJsonValue(QJsonValue::Undefined)},
        {"not json", QJsonValue(QJsonValue::Undefined)},
    };
    for (const auto& c : cases) {
        // The round before left credentials behind; without this only the first case would pair
        // from an unpaired state.
        QFile::remove(accessKey());
        writeFile(settingsFile(), c.before);
        make();
        pairWith(
            {QStringLiteral("token-3"), TerminalPairingOutcome::Legacy{legacySecret}, legacyFingerprint()});
        const QJsonObject credentials = jsonObject(readFile(accessKey()));
        EXPECT_EQ(credentials.value(QStringLiteral("secret")).toString(),
                  QString::fromLatin1(legacySecretBase64));
        // The secret is the only key stored, so a later load has no public key to prefer over it.
        EXPECT_FALSE(credentials.contains(QStringLiteral("encryption")));
        const QJsonObject settings = jsonObject(readFile(settingsFile()));
        EXPECT_EQ(settings.value(QStringLiteral("serverUrl")).toString(),
                  QStringLiteral("https://relay.test"));
        EXPECT_EQ(settings.value(QStringLiteral("machineId")), c.machineId) << c.before.constData();
    }
}

TEST_F(CredentialsTest, KnownMachineIdIsAddedWhenTheSettingsLostIt) {
    // A token alone does not bind, but the file decodes, and that is enough for the model to read
    // the machine id from the settings.
    writeFile(accessKey(), R"({"token":"t"})");
    writeFile(settingsFile(), R"({"machineId":"machine-5"})");
    make();
    ASSERT_EQ(model->machineID(), QStringLiteral("machine-5"));
    // Rewritten behind the model's back, after it has read the id: from here on the id exists only
    // in memory, and the pairing has to put it back next to the foreign key.
    writeFile(settingsFile(), R"({"daemonOwn":"x"})");
    pairWith(dataKeyOutcome());
    const QJsonObject settings = jsonObject(readFile(settingsFile()));
    EXPECT_EQ(settings.value(QStringLiteral("machineId")).toString(), QStringLiteral("machine-5"));
    EXPECT_EQ(settings.value(QStringLiteral("daemonOwn")).toString(), QStringLiteral("x"));
}

// The credentials present when the window opens must still be there, unchanged, when the answer is
// written. If another writer replaced or removed them, the pairing gives way and leaves the file
// as that writer left it.
TEST_F(CredentialsTest, RefusedWriteKeepsWhatTheOtherWriterLeft) {
    const QByteArray original = QStringLiteral(R"({"token":"t","secret":"%1"})")
                                    .arg(QString::fromLatin1(legacySecretBase64))
                                    .toUtf8();
    // What another program leaves during the window: other content, or no file at all.
    const std::optional<QByteArray> cases[] = {QByteArray(R"({"token":"someone else"})"), std::nullopt};
    for (const auto& during : cases) {
        writeFile(accessKey(), original);
        make();
        starts.clear(); // the start-up refresh's own start
        pairingClient->beginSteps.push_back(
            FakePairingClient::grant(QStringLiteral("ABC123"), wallOrigin.addSecs(600)));
        // The pending reply makes the gap in which the file changes: settle() takes this one, and
        // the authorised one is polled only once the clock has advanced.
        pairingClient->pollSteps.push_back(FakePairingClient::pending());
        pairingClient->pollSteps.push_back(FakePairingClient::authorized());
        pairingClient->onComplete = [](const auto&, const auto&) {
            return TerminalPairingOutcome{
                QStringLiteral("new"), TerminalPairingOutcome::Legacy{legacySecret}, {}};
        };
        model->startPairing();
        settle();
        // Between the first (pending) reply and the next poll, another program changes the file.
        if (during)
            writeFile(accessKey(), *during);
        else
            QFile::remove(accessKey());
        // One second brings the next poll, which is authorised, so the write is attempted now,
        // against the changed file.
        advance(std::chrono::seconds(1));
        EXPECT_EQ(QFile::exists(accessKey()), during.has_value());
        // A missing file reads as empty bytes here, hence the separate check above on whether it
        // exists.
        EXPECT_EQ(readFile(accessKey()), during.value_or(QByteArray()));
        EXPECT_EQ(
            model->errorMessage().value_or(QString()),
            QStringLiteral("连接服务失败：Mac credentials changed while pairing completed. Existing pairing "
                           "was kept."));
        EXPECT_FALSE(model->isPairing());
        // The failed attempt must not leave its key pair in memory, nor the window open.
        EXPECT_FALSE(model->pairing().hasRequestKeyPair());
        // A refused pairing starts nothing. This only means something because the list was emptied
        // after the model's own start.
        EXPECT_TRUE(starts.empty());
    }
}

// The counterpart of the refused write: with no credentials when the window opens there is nothing
// to preserve, so a file that appears in the meantime does not stop the pairing.
TEST_F(CredentialsTest, WindowOpenedWithoutCredentialsOverwritesAFileThatAppeared) {
    make();
    pairingClient->beginSteps.push_back(
        FakePairingClient::grant(QStringLiteral("ABC123"), wallOrigin.addSecs(600)));
    pairingClient->pollSteps.push_back(FakePairingClient::pending());
    pairingClient->pollSteps.push_back(FakePairingClient::authorized());
    model->startPairing();
    settle();
    writeFile(accessKey(), R"({"token":"appeared"})");
    advance(std::chrono::seconds(1));
    EXPECT_FALSE(model->hasErrorMessage());
    // No `onComplete` is set in this test, so "token-1" is what the fake client answers by
    // default; finding it shows that the file which appeared was replaced.
    EXPECT_EQ(jsonObject(readFile(accessKey())).value(QStringLiteral("token")).toString(),
              QStringLiteral("token-1"));
}

TEST_F(CredentialsTest, SettingsAreWrittenBeforeTheCredentials) {
    writeFile(settingsFile(), R"({"machineId":"m"})");
    make();
    // The credentials rename fails: the old (absent) "access.key" stays, and the settings already name the
    // new server.
    KivoKit::AtomicFile::setFaultHook([this](const QString& step, const QString& path) {
        // Returning false makes a step fail. Only the final rename of "access.key" does; the
        // settings, which go through the same steps, are written normally.
        return !(step == QLatin1String("rename") && path == accessKey());
    });
    pairWith(dataKeyOutcome());
    EXPECT_FALSE(QFile::exists(accessKey()));
    // The new server being on disk although the credentials failed proves the order: written the
    // other way round, the failure would have come before the settings were touched.
    EXPECT_EQ(jsonObject(readFile(settingsFile())).value(QStringLiteral("serverUrl")).toString(),
              QStringLiteral("https://relay.test"));
    EXPECT_TRUE(model->errorMessage().value_or(QString()).startsWith(QStringLiteral("连接服务失败：")));
    EXPECT_FALSE(model->credentialsExist());
    EXPECT_FALSE(model->isPairing());
}

TEST_F(CredentialsTest, FailureAfterTheNewCredentialsAreInPlaceShowsThem) {
    // Starts from a bound account with another fingerprint, so that the checks at the end can tell
    // the new account from the replaced one.
    writeLegacyCredentials();
    // Refuses to protect "access.key" only. It is set before make(), so the model is built with
    // it.
    options().protectFile = [this](const QString& path) {
        return path != accessKey();
    };
    make();
    ASSERT_EQ(model->accountFingerprint(), legacyFingerprint());
    pairingClient->beginSteps.push_back(
        FakePairingClient::grant(QStringLiteral("ABC123"), wallOrigin.addSecs(600)));
    pairingClient->pollSteps.push_back(FakePairingClient::authorized());
    // The outcome's fingerprint differs from the legacy one asserted above; were they equal, a
    // model that had not reloaded would pass unnoticed.
    pairingClient->onComplete = [](const auto&, const auto&) {
        return dataKeyOutcome();
    };
    model->startPairing();
    settle();
    // The window failed, but the model shows the account that is now on disk, not the replaced one.
    EXPECT_EQ(model->errorMessage(), QStringLiteral("连接服务失败：Could not protect access.key."));
    EXPECT_FALSE(model->isPairing());
    EXPECT_TRUE(model->credentialsExist());
    EXPECT_EQ(model->accountFingerprint(), QString::fromLatin1(publicKeyFingerprint));
}

TEST_F(CredentialsTest, FailedSettingsWriteLeavesTheCredentialsUntouched) {
    const QByteArray original = R"({"token":"old"})";
    writeFile(accessKey(), original);
    make();
    // Set after the files are planted and the model is built, so it affects only the pairing's own
    // writes. It fails the settings at the "write" step, before the turn of the credentials comes.
    KivoKit::AtomicFile::setFaultHook([this](const QString& step, const QString& path) {
        return !(step == QLatin1String("write") && path == settingsFile());
    });
    pairWith(dataKeyOutcome());
    // Compared byte for byte: the old file is not even rewritten with equal content.
    EXPECT_EQ(readFile(accessKey()), original);
    EXPECT_TRUE(model->hasErrorMessage());
}

TEST_F(CredentialsTest, UnreadableSettingsFailTheWriteInsteadOfBeingReplaced) {
    // A folder where the file should be: it exists but cannot be read as a file.
    QDir().mkpath(settingsFile());
    make();
    pairWith(dataKeyOutcome());
    // The folder must still be there: settings that cannot be read are not taken for missing ones,
    // which would be created afresh.
    EXPECT_TRUE(QFileInfo(settingsFile()).isDir());
    // The settings come first, so their failure ends the pairing before any credentials are
    // written.
    EXPECT_FALSE(QFile::exists(accessKey()));
    EXPECT_EQ(model->errorMessage().value_or(QString()),
              QStringLiteral("连接服务失败：Could not read settings.json."));
}

TEST_F(CredentialsTest, UnbindRemovesOnlyTheCredentials) {
    writeLegacyCredentials();
    writeFile(settingsFile(), R"({"machineId":"m"})");
    auto& m = make();
    ASSERT_TRUE(m.credentialsExist());
    m.confirmUnbind();
    settle();
    // Exactly one stop was asked for, with true as its argument; a second one would make the list
    // longer and fail the comparison.
    EXPECT_EQ(stops, std::vector<bool>{true});
    EXPECT_FALSE(QFile::exists(accessKey()));
    // The settings keep their exact bytes, so the machine id is still there for a later pairing.
    EXPECT_EQ(readFile(settingsFile()), QByteArray(R"({"machineId":"m"})"));
    EXPECT_FALSE(m.credentialsExist());
    EXPECT_EQ(m.accountFingerprint(), QString());
    EXPECT_FALSE(m.daemonControl().daemonOwned());
    // The newest entry comes first. Only its end is compared, so what stands before the text does
    // not matter.
    EXPECT_TRUE(m.recentActivity().first().endsWith(QStringLiteral("已解除绑定并停止服务")));
}
