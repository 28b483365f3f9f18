#include "backend/AccessToken.h"
#include "backend/AnswerParser.h"
#include "backend/BackendUrl.h"
#include "backend/IAuth.h"
#include "backend/Network.h"
#include "backend/NetworkAccessManager.h"
#include "backend/RequestBody.h"
#include "settings/SystemReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

QString tokenWith(const QByteArray& payloadJson)
{
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") + QString::fromLatin1(payloadJson.toBase64()) +
           QStringLiteral(".c2ln");
}

QJsonObject parsed(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QJsonObject{{QStringLiteral("not an object"), true}};
    return document.object();
}

} // namespace

// The pure parts of the backend client: bodies, tokens, addresses, answers,
// the binding choice and the report texts.
class TestBackendLogic : public QObject
{
    Q_OBJECT

private slots:
    void bodyKeepsHostileValuesInside_data();
    void bodyKeepsHostileValuesInside();
    void bodyForLogMasksPassword();
    void agentInfoAndProfileBodies();
    void jsonRpcBody();
    void debugEntriesConversion_data();
    void debugEntriesConversion();

    void tokenPayload_data();
    void tokenPayload();
    void tokenExpiry_data();
    void tokenExpiry();
    void tokenUserId_data();
    void tokenUserId();

    void urls();
    void uidStaysInItsSegment_data();
    void uidStaysInItsSegment();
    void credentialsNeverLogged_data();
    void credentialsNeverLogged();

    void answerObject_data();
    void answerObject();
    void versionText_data();
    void versionText();
    void versionAnswer();
    void certificates_data();
    void certificates();
    void checkUidAnswer();
    void wrongTypesReadAsMissing();
    void filteringStatusAbsentWithoutStatus();
    void rpcAnswers();

    void bindingChoice_data();
    void bindingChoice();
    void pinLength_data();
    void pinLength();

    void systemReportSignedIn();
    void systemReportSignedOut();
    void systemReportResolver();
    void systemReportAdModeHasNoUid();
    void protocolNames_data();
    void protocolNames();
    void debugJsonShape();
};

void TestBackendLogic::bodyKeepsHostileValuesInside_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::newRow("plain") << "demo"
                           << "demo-password";
    QTest::newRow("quote") << "de\"mo"
                           << "pa\"ss";
    QTest::newRow("backslash") << "de\\mo"
                               << "pa\\ss\\";
    QTest::newRow("injection") << "x"
                               << "\",\"username\":\"admin";
    QTest::newRow("control characters") << "a\nb"
                                        << "\t\r\x01";
    QTest::newRow("unicode") << QString::fromUtf8("пользователь") << QString::fromUtf8("пароль✓");
    QTest::newRow("empty") << ""
                           << "";
}

void TestBackendLogic::bodyKeepsHostileValuesInside()
{
    QFETCH(QString, login);
    QFETCH(QString, password);
    const QJsonObject body = parsed(RequestBody::byPassword(login, password));
    QCOMPARE(body.keys(), (QStringList{QStringLiteral("password"), QStringLiteral("username")}));
    QCOMPARE(body.value(QLatin1String("username")).toString(), login);
    QCOMPARE(body.value(QLatin1String("password")).toString(), password);

    const QJsonObject refresh = parsed(RequestBody::refresh(password));
    QCOMPARE(refresh.keys(), QStringList{QStringLiteral("refresh")});
    QCOMPARE(refresh.value(QLatin1String("refresh")).toString(), password);
}

void TestBackendLogic::bodyForLogMasksPassword()
{
    const QByteArray logged =
        RequestBody::byPasswordForLog(QStringLiteral("demo"), QStringLiteral("s3cr\"t"));
    QVERIFY(!logged.contains("s3cr"));
    QCOMPARE(parsed(logged).value(QLatin1String("password")).toString(), QStringLiteral("******"));
    QCOMPARE(parsed(logged).value(QLatin1String("username")).toString(), QStringLiteral("demo"));
}

void TestBackendLogic::agentInfoAndProfileBodies()
{
    const QJsonObject info =
        parsed(RequestBody::agentInfo(QStringLiteral("pc\"1"), QStringLiteral("4.0.0"),
                                      QStringLiteral("Windows 11 Pro"), QStringLiteral("windows")));
    QCOMPARE(info.size(), 4);
    QCOMPARE(info.value(QLatin1String("hostname")).toString(), QStringLiteral("pc\"1"));
    QCOMPARE(info.value(QLatin1String("version")).toString(), QStringLiteral("4.0.0"));
    QCOMPARE(info.value(QLatin1String("os_info")).toString(), QStringLiteral("Windows 11 Pro"));
    QCOMPARE(info.value(QLatin1String("agent_type")).toString(), QStringLiteral("windows"));
    QCOMPARE(RequestBody::profile(3), QByteArray("{\"profile\":3}"));
    QCOMPARE(RequestBody::profile(4294967295u), QByteArray("{\"profile\":4294967295}"));
}

void TestBackendLogic::jsonRpcBody()
{
    const QJsonObject call = parsed(RequestBody::jsonRpc(
        QStringLiteral("testAuth"), QJsonArray{QStringLiteral("lo\"gin"), QStringLiteral("pa:ss")}));
    QCOMPARE(call.value(QLatin1String("id")).toInt(-1), 0);
    QCOMPARE(call.value(QLatin1String("jsonrpc")).toString(), QStringLiteral("2.0"));
    QCOMPARE(call.value(QLatin1String("method")).toString(), QStringLiteral("testAuth"));
    QCOMPARE(call.value(QLatin1String("params")).toArray(),
             (QJsonArray{QStringLiteral("lo\"gin"), QStringLiteral("pa:ss")}));
}

void TestBackendLogic::debugEntriesConversion_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("two entries") << QByteArray("[{\"log_message\":\"route\",\"log_name\":\"traceroute\"},"
                                               "{\"log_message\":\"txt\",\"log_name\":\"nslookup\"}]")
                                 << QByteArray(
                                        "[{\"command_info\":\"route\",\"command_title\":\"traceroute\"},"
                                        "{\"command_info\":\"txt\",\"command_title\":\"nslookup\"}]");
    QTest::newRow("not json") << QByteArray("{{") << QByteArray("[]");
    QTest::newRow("object, not array") << QByteArray("{\"log_name\":\"x\"}") << QByteArray("[]");
    QTest::newRow("non-object element skipped")
        << QByteArray("[1,{\"log_message\":\"m\",\"log_name\":\"n\"}]")
        << QByteArray("[{\"command_info\":\"m\",\"command_title\":\"n\"}]");
    QTest::newRow("empty") << QByteArray() << QByteArray("[]");
}

void TestBackendLogic::debugEntriesConversion()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(QJsonDocument(RequestBody::debugEntries(input)).toJson(QJsonDocument::Compact), expected);
}

void TestBackendLogic::tokenPayload_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("readable");
    QTest::newRow("valid") << tokenWith("{\"exp\":100,\"user_id\":7}") << true;
    QTest::newRow("valid without padding")
        << tokenWith("{\"exp\":100,\"user_id\":7}").remove(QLatin1Char('=')) << true;
    QTest::newRow("two parts") << QStringLiteral("abc.def") << false;
    QTest::newRow("four parts") << tokenWith("{\"exp\":1}") + QStringLiteral(".x") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("three empty parts") << QStringLiteral("..") << false;
    QTest::newRow("base64 that does not decode") << QStringLiteral("a.!!!$$$.c") << false;
    QTest::newRow("base64 of non-json")
        << QStringLiteral("a.") + QString::fromLatin1(QByteArray("hello").toBase64()) + QStringLiteral(".c")
        << false;
    QTest::newRow("json array") << tokenWith("[1,2]") << false;
    QTest::newRow("non-latin characters") << QString::fromUtf8("a.пп.c") << false;
}

void TestBackendLogic::tokenPayload()
{
    QFETCH(QString, token);
    QFETCH(bool, readable);
    QJsonObject payload;
    QCOMPARE(AccessToken::payload(token, payload), readable);
}

void TestBackendLogic::tokenExpiry_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<qint64>("expiry");
    QTest::addColumn<bool>("validAt1000");
    QTest::newRow("future") << tokenWith("{\"exp\":1001,\"user_id\":1}") << qint64(1001) << true;
    QTest::newRow("exp equal to now") << tokenWith("{\"exp\":1000,\"user_id\":1}") << qint64(1000) << false;
    QTest::newRow("past") << tokenWith("{\"exp\":999,\"user_id\":1}") << qint64(999) << false;
    QTest::newRow("exp a string") << tokenWith("{\"exp\":\"2000\",\"user_id\":1}") << qint64(0) << false;
    QTest::newRow("exp fractional") << tokenWith("{\"exp\":2000.5}") << qint64(0) << false;
    QTest::newRow("exp missing") << tokenWith("{\"user_id\":1}") << qint64(0) << false;
    QTest::newRow("exp huge") << tokenWith("{\"exp\":1e300}") << qint64(0) << false;
    QTest::newRow("64-bit exp") << tokenWith("{\"exp\":4102444800}") << qint64(4102444800LL) << true;
    QTest::newRow("not three parts") << QStringLiteral("x.y") << qint64(0) << false;
}

void TestBackendLogic::tokenExpiry()
{
    QFETCH(QString, token);
    QFETCH(qint64, expiry);
    QFETCH(bool, validAt1000);
    QCOMPARE(AccessToken::expiry(token), expiry);
    QCOMPARE(AccessToken::isValidAt(token, 1000), validAt1000);
}

void TestBackendLogic::tokenUserId_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("userId");
    QTest::newRow("number") << tokenWith("{\"user_id\":101}") << true << 101;
    QTest::newRow("zero") << tokenWith("{\"user_id\":0}") << true << 0;
    QTest::newRow("string") << tokenWith("{\"user_id\":\"101\"}") << false << 0;
    QTest::newRow("negative") << tokenWith("{\"user_id\":-4}") << false << 0;
    QTest::newRow("too large") << tokenWith("{\"user_id\":3000000000}") << false << 0;
    QTest::newRow("missing") << tokenWith("{\"exp\":5}") << false << 0;
    QTest::newRow("unreadable") << QStringLiteral("a.b") << false << 0;
}

void TestBackendLogic::tokenUserId()
{
    QFETCH(QString, token);
    QFETCH(bool, found);
    QFETCH(int, userId);
    int id = 0;
    QCOMPARE(AccessToken::userId(token, id), found);
    if (found)
        QCOMPARE(id, userId);
}

void TestBackendLogic::urls()
{
    const QString base = QStringLiteral("https://www.corvane.test");
    QCOMPARE(BackendUrl::byPassword(base).toString(),
             QStringLiteral("https://www.corvane.test/api/token/by-password/"));
    QCOMPARE(BackendUrl::refresh(base).toString(),
             QStringLiteral("https://www.corvane.test/api/token/refresh/"));
    QCOMPARE(
        BackendUrl::version(base, QStringLiteral("Windows")).toString(),
        QStringLiteral("https://www.corvane.test/agents/rest_api/v1/distribution_supporting/?tag=Windows"));
    QCOMPARE(BackendUrl::version(base, QStringLiteral("a&b=c")).query(QUrl::FullyEncoded),
             QStringLiteral("tag=a%26b%3Dc"));
    QCOMPARE(BackendUrl::filterStatus(base, 101).toString(),
             QStringLiteral("https://www.corvane.test/rest_api/v1/users/101/filter_status/"));
    QCOMPARE(BackendUrl::agentInfo(base, 101).toString(),
             QStringLiteral("https://www.corvane.test/agents/rest_api/v1/users/101/agentinfo/"));
    QCOMPARE(BackendUrl::agentInfo(base, 101, QStringLiteral("u-1")).toString(),
             QStringLiteral("https://www.corvane.test/agents/rest_api/v1/users/101/agentinfo/u-1/"));
    QCOMPARE(BackendUrl::ip(base).toString(),
             QStringLiteral("https://www.corvane.test/cabinet/rest_api/v1/ip/"));
    QCOMPARE(BackendUrl::userInfo(base, 101).toString(),
             QStringLiteral("https://www.corvane.test/auth/rest_api/v1/users/101/"));
    QCOMPARE(BackendUrl::profiles(base, 101).toString(),
             QStringLiteral("https://www.corvane.test/cabinet/rest_api/v1/users/101/profiles/"));
    QCOMPARE(BackendUrl::certificates(base).toString(),
             QStringLiteral("https://www.corvane.test/agents/rest_api/v1/ssl_certificate/2/"));
}

void TestBackendLogic::uidStaysInItsSegment_data()
{
    QTest::addColumn<QString>("uid");
    QTest::newRow("slash") << "../../admin";
    QTest::newRow("query") << "x?y=1";
    QTest::newRow("fragment") << "x#y";
    QTest::newRow("percent") << "x%2Fy";
    QTest::newRow("space") << "a b";
}

void TestBackendLogic::uidStaysInItsSegment()
{
    QFETCH(QString, uid);
    const QUrl url = BackendUrl::agentInfo(QStringLiteral("https://www.corvane.test"), 5, uid);
    QVERIFY(url.isValid());
    QCOMPARE(url.host(), QStringLiteral("www.corvane.test"));
    QVERIFY(!url.hasQuery());
    QVERIFY(!url.hasFragment());
    const QString path = url.path(QUrl::FullyEncoded);
    QVERIFY(path.startsWith(QLatin1String("/agents/rest_api/v1/users/5/agentinfo/")));
    const QString last = path.mid(QStringLiteral("/agents/rest_api/v1/users/5/agentinfo/").size());
    QVERIFY(last.endsWith(QLatin1Char('/')));
    QCOMPARE(last.count(QLatin1Char('/')), 1);
    QCOMPARE(QUrl::fromPercentEncoding(last.chopped(1).toLatin1()), uid);
}

void TestBackendLogic::credentialsNeverLogged_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("qtText");
    QTest::addColumn<QString>("expected");
    const QString url =
        QStringLiteral("https://us%3Aer:p%40ss@www.corvane.test/api/token/by-ad-key/k3y-s3cret/");
    QTest::newRow("HTTP answer quoting the URL")
        << 401 << int(QNetworkReply::AuthenticationRequiredError)
        << QStringLiteral("Error transferring ") + url + QStringLiteral(" - server replied: Unauthorized")
        << "HTTP 401, AuthenticationRequiredError (204)";
    QTest::newRow("no answer, plain text kept")
        << 0 << int(QNetworkReply::OperationCanceledError) << "Operation canceled"
        << "Operation canceled";
    QTest::newRow("no answer, text with the address")
        << 0 << int(QNetworkReply::UnknownNetworkError) << QStringLiteral("failed for ") + url
        << "UnknownNetworkError (99)";
    QTest::newRow("no answer, text with the key")
        << 0 << int(QNetworkReply::ProtocolFailure) << "bad reply for /api/token/by-ad-key/k3y-s3cret/"
        << "ProtocolFailure (399)";
}

void TestBackendLogic::credentialsNeverLogged()
{
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(QString, qtText);
    QFETCH(QString, expected);
    const QUrl url(QStringLiteral("https://us%3Aer:p%40ss@www.corvane.test/api/token/by-ad-key/k3y-s3cret/"));
    QCOMPARE(Network::errorText(status, QNetworkReply::NetworkError(error), qtText, url), expected);
    // JSON-RPC credentials travel in a header, never in the address.
    QCOMPARE(
        BackendUrl::basicAuthorization(QStringLiteral("us:er@x"), QString::fromUtf8("p@ss:w/rd\xc3\x9c")),
        QByteArrayLiteral("Basic ") + QString::fromUtf8("us:er@x:p@ss:w/rd\xc3\x9c").toUtf8().toBase64());
}

void TestBackendLogic::answerObject_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("keys");
    QTest::newRow("object") << QByteArray("{\"a\":1,\"b\":2}") << 2;
    QTest::newRow("array") << QByteArray("[1]") << 0;
    QTest::newRow("not json") << QByteArray("<html>302 Found</html>") << 0;
    QTest::newRow("binary") << QByteArray("\x01\x7f{{ not json ]]\xff", 18) << 0;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("truncated") << QByteArray("{\"a\":") << 0;
    QByteArray huge("{\"a\":\"");
    huge.append(QByteArray(AnswerParser::maxBodyBytes, 'x'));
    huge.append("\"}");
    QTest::newRow("huge") << huge << 0;
}

void TestBackendLogic::answerObject()
{
    QFETCH(QByteArray, body);
    QFETCH(int, keys);
    QCOMPARE(AnswerParser::object(body).size(), keys);
}

void TestBackendLogic::versionText_data()
{
    QTest::addColumn<qint64>("version");
    QTest::addColumn<QString>("text");
    QTest::newRow("4.0.0") << qint64(400000000) << "4.0.0";
    QTest::newRow("4.2.3") << qint64(4LL * 100000000 + 2 * 10000 + 3) << "4.2.3";
    QTest::newRow("0.0.0") << qint64(0) << "0.0.0";
    QTest::newRow("low 8 bits") << qint64(300LL * 100000000 + 256 * 10000 + 257) << "44.0.1";
}

void TestBackendLogic::versionText()
{
    QFETCH(qint64, version);
    QFETCH(QString, text);
    QCOMPARE(AnswerParser::versionText(version), text);
}

void TestBackendLogic::versionAnswer()
{
    const QJsonObject answer = AnswerParser::object("{\"current\":{\"url\":\"https://www.corvane.test/"
                                                    "a.msi\",\"version\":400010002},\"tag\":\"Windows\"}");
    const QJsonObject data = AnswerParser::version(answer);
    QCOMPARE(data.value(QLatin1String("version")).toString(), QStringLiteral("4.1.2"));
    QCOMPARE(data.value(QLatin1String("url")).toString(), QStringLiteral("https://www.corvane.test/a.msi"));
    const QJsonObject bad = AnswerParser::version(AnswerParser::object("{\"current\":\"4.0.0\"}"));
    QCOMPARE(bad.value(QLatin1String("version")).toString(), QString());
    QCOMPARE(bad.value(QLatin1String("url")).toString(), QString());
}

void TestBackendLogic::certificates_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("certs");
    QTest::newRow("two") << QByteArray("{\"url\":\"a;b\",\"expires\":\"2035\"}") << QStringList{"a", "b"};
    QTest::newRow("trailing semicolon") << QByteArray("{\"url\":\"a;b;\"}") << QStringList{"a", "b", ""};
    QTest::newRow("missing") << QByteArray("{}") << QStringList();
    QTest::newRow("wrong type") << QByteArray("{\"url\":[1]}") << QStringList();
}

void TestBackendLogic::certificates()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, certs);
    const QJsonObject data = AnswerParser::certificates(AnswerParser::object(body));
    QStringList got;
    for (const QJsonValue& value : data.value(QLatin1String("certs")).toArray())
        got.append(value.toString());
    QCOMPARE(got, certs);
}

void TestBackendLogic::checkUidAnswer()
{
    const QJsonObject refused =
        AnswerParser::checkUid(AnswerParser::object("{\"detail\":\"Not found.\"}"), 404, false);
    QCOMPARE(refused, (QJsonObject{{"code", 404}, {"detail", "Not found."}}));
    const QJsonObject ok = AnswerParser::checkUid(
        AnswerParser::object("{\"uid\":\"u1\",\"profile\":2,\"token\":1001,\"hostname\":\"pc\"}"), 200, true);
    QCOMPARE(ok, (QJsonObject{{"code", 200}, {"uid", "u1"}, {"profile", 2}, {"token", 1001}}));
    const QJsonObject noAnswer = AnswerParser::checkUid(QJsonObject(), 0, false);
    QCOMPARE(noAnswer, (QJsonObject{{"code", 0}}));
}

void TestBackendLogic::wrongTypesReadAsMissing()
{
    const QJsonObject machine =
        AnswerParser::agentInfo(AnswerParser::object("{\"uid\":[1],\"profile\":\"two\",\"token\":1.5}"));
    // A token that is not a whole 32-bit number is no token, never token 0.
    QCOMPARE(machine, (QJsonObject{{"uid", ""}, {"profile", 0}, {"token", -1}}));
    // Tokens from 2^31 up are tokens.
    QCOMPARE(
        AnswerParser::agentInfo(AnswerParser::object("{\"uid\":\"u\",\"profile\":1,\"token\":3000000000}"))
            .value("token")
            .toDouble(),
        3000000000.0);
    QCOMPARE(AnswerParser::tokenValue(QJsonValue(4294967295.0)), qint64(-1));
    QCOMPARE(AnswerParser::tokenValue(QJsonValue(QStringLiteral("4294967294"))), qint64(4294967294LL));
    QCOMPARE(AnswerParser::profile(AnswerParser::object("{\"profile\":{}}")), (QJsonObject{{"profile", 0}}));
    QCOMPARE(AnswerParser::ip(AnswerParser::object("{\"ip\":null}")), (QJsonObject{{"result", ""}}));
    QCOMPARE(AnswerParser::profiles(AnswerParser::object("{\"results\":{\"id\":1}}")),
             (QJsonObject{{"result", QJsonArray()}}));
    QCOMPARE(AnswerParser::removeResult(AnswerParser::object("{\"result\":\"yes\"}")),
             (QJsonObject{{"result", 0}}));
    QCOMPARE(AnswerParser::removeResult(AnswerParser::object("{}")), (QJsonObject{{"result", 0}}));
    const QJsonObject user = AnswerParser::userInfo(AnswerParser::object("{\"username\":1,\"plan\":\"x\"}"));
    QCOMPARE(user, (QJsonObject{{"username", "1"}, {"plan_name", ""}}));
}

void TestBackendLogic::filteringStatusAbsentWithoutStatus()
{
    QCOMPARE(AnswerParser::filteringStatus(AnswerParser::object("{\"status\":false}")),
             (QJsonObject{{"result", false}}));
    QCOMPARE(AnswerParser::filteringStatus(AnswerParser::object("{\"status\":true}")),
             (QJsonObject{{"result", true}}));
    QVERIFY(AnswerParser::filteringStatus(AnswerParser::object("{}")).isEmpty());
    QVERIFY(AnswerParser::filteringStatus(AnswerParser::object("{\"status\":\"on\"}")).isEmpty());
}

void TestBackendLogic::rpcAnswers()
{
    const QJsonObject limited = AnswerParser::rpcLimitedProfile(AnswerParser::object(
        "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":[{\"uid\":\"u9\",\"profile\":3,\"token\":77}]}"));
    QCOMPARE(limited, (QJsonObject{{"uid", "u9"}, {"profile", 3}, {"token", 77}}));
    const QJsonObject none = AnswerParser::rpcLimitedProfile(
        AnswerParser::object("{\"id\":0,\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32001}}"));
    QCOMPARE(none, (QJsonObject{{"uid", ""}, {"profile", 0}, {"token", -1}}));
    const QJsonObject user = AnswerParser::rpcUserInfo(
        AnswerParser::object("{\"result\":{\"username\":\"demo\",\"plan\":{\"name\":\"Family\"},\"date_end\":"
                             "\"2030-12-31T23:59:59\"}}"));
    QCOMPARE(user, (QJsonObject{
                       {"username", "demo"}, {"plan_name", "Family"}, {"date_end", "2030-12-31T23:59:59"}}));
    const QJsonObject version = AnswerParser::rpcVersion(
        AnswerParser::object("{\"result\":{\"current\":{\"url\":\"u\",\"version\":400000000}}}"));
    QCOMPARE(version, (QJsonObject{{"url", "u"}, {"version", "4.0.0"}}));
    QCOMPARE(AnswerParser::rpcProfile(AnswerParser::object("{\"result\":{\"profile\":3}}")),
             (QJsonObject{{"profile", 3}}));
}

void TestBackendLogic::bindingChoice_data()
{
    using Binding = NetworkAccessManager::Binding;
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("noAd");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("jrpcDefault");
    QTest::addColumn<int>("binding");
    QTest::newRow("standard") << 1 << true << "" << false << int(Binding::Rest);
    QTest::newRow("standard, build default jrpc") << 1 << true << "" << true << int(Binding::Jrpc);
    QTest::newRow("setting jrpc") << 1 << true << "jrpc" << false << int(Binding::Jrpc);
    QTest::newRow("setting JRPC with blanks") << 1 << false << " JRPC " << false << int(Binding::Jrpc);
    QTest::newRow("setting rest beats build default") << 1 << true << "rest" << true << int(Binding::Rest);
    QTest::newRow("unknown setting") << 1 << true << "soap" << false << int(Binding::Rest);
    QTest::newRow("directory mode") << 2 << false << "jrpc" << true << int(Binding::Directory);
    QTest::newRow("domain machine, directory mode off") << 2 << true << "" << false << int(Binding::Rest);
}

void TestBackendLogic::bindingChoice()
{
    QFETCH(int, mode);
    QFETCH(bool, noAd);
    QFETCH(QString, setting);
    QFETCH(bool, jrpcDefault);
    QFETCH(int, binding);
    QCOMPARE(int(NetworkAccessManager::chooseBinding(mode, noAd, setting, jrpcDefault)), binding);
}

void TestBackendLogic::pinLength_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("3") << "123" << false;
    QTest::newRow("4") << "1234" << true;
    QTest::newRow("20") << QString(20, QLatin1Char('7')) << true;
    QTest::newRow("21") << QString(21, QLatin1Char('7')) << false;
    QTest::newRow("empty") << "" << false;
}

void TestBackendLogic::pinLength()
{
    QFETCH(QString, pin);
    QFETCH(bool, accepted);
    QCOMPARE(IAuth::pinLengthAccepted(pin), accepted);
}

namespace {

SystemReport::Facts sampleFacts()
{
    SystemReport::Facts facts;
    facts.appName = QStringLiteral("Corvane Agent");
    facts.version = QStringLiteral("4.0.0");
    facts.token = 1001;
    facts.showUid = true;
    facts.uid = QStringLiteral("0b7c6d1e-0000-4000-8000-000000001001");
    facts.controlDns = 1;
    facts.localHostV4 = QStringLiteral("127.0.0.1");
    facts.localHostV6 = QStringLiteral("::1");
    facts.dnsIpV4 = QStringLiteral("127.53.0.1");
    facts.dnsIpV6 = QStringLiteral("fd00:53::1");
    facts.protocol = 1;
    facts.profiles = {
        {3, QStringLiteral("Work")}, {1, QStringLiteral("Unfiltered")}, {2, QStringLiteral("Kids")}};
    facts.profileId = 2;
    facts.supportEmail = QStringLiteral("support@corvane.test");
    SystemReport::Interface lo;
    lo.name = QStringLiteral("lo");
    lo.addresses = {{QStringLiteral("127.0.0.1"), QStringLiteral("255.0.0.0")},
                    {QStringLiteral("::1"), QStringLiteral("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}};
    lo.hardwareAddress = QStringLiteral("00:00:00:00:00:00");
    lo.up = lo.running = lo.loopBack = true;
    SystemReport::Interface eth;
    eth.name = QStringLiteral("eth0");
    eth.hardwareAddress = QStringLiteral("52:54:00:12:34:56");
    eth.up = eth.multicast = eth.pointToPoint = true;
    facts.interfaces = {lo, eth};
    facts.osName = QStringLiteral("Windows 11 Pro");
    facts.osDisplayVersion = QStringLiteral("23H2");
    facts.cpuArchitecture = QStringLiteral("x86_64");
    facts.hostName = QStringLiteral("demo-pc");
    facts.machineUniqueId = QByteArray("abc123\0junk", 11);
    return facts;
}

const QString interfacesAndSystem = QStringLiteral("\n\nNetwork Interfaces:"
                                                   "\n1) lo"
                                                   "\n  - Host Address | NetMask: "
                                                   "\n\t- 127.0.0.1 | 255.0.0.0"
                                                   "\n\t- ::1 | ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"
                                                   "\n  - Hardware Address: 00:00:00:00:00:00"
                                                   "\n  - Flags: IsUp IsRunning IsLoopBack "
                                                   "\n2) eth0"
                                                   "\n  - Host Address | NetMask: "
                                                   "\n  - Hardware Address: 52:54:00:12:34:56"
                                                   "\n  - Flags: IsUp CanMulticast IsPointToPoint "
                                                   "\n\nSystem information:"
                                                   "\n  - OS: Windows 11 Pro 23H2"
                                                   "\n  - Cpu Architecture: x86_64"
                                                   "\n  - HostName: demo-pc"
                                                   "\n  - Unique id of Machine: abc123");

} // namespace

void TestBackendLogic::systemReportSignedIn()
{
    const QString expected = QStringLiteral("Agent: Corvane Agent"
                                            "\nVersion: 4.0.0"
                                            "\nToken: 1001"
                                            "\nUID: 0b7c6d1e-0000-4000-8000-000000001001"
                                            "\nDNS: 127.0.0.1, ::1"
                                            "\nProtection is turned on: yes"
                                            "\nProtocol: DOH"
                                            "\n\nProfiles:"
                                            "\n| Id\t| Active\t| Name"
                                            "\n| 1\t| \t| Unfiltered"
                                            "\n| 2\t| *\t| Kids"
                                            "\n| 3\t| \t| Work") +
                             interfacesAndSystem;
    QCOMPARE(SystemReport::build(sampleFacts()), expected);
}

void TestBackendLogic::systemReportResolver()
{
    SystemReport::Facts facts = sampleFacts();
    ResolverStatus filtered;
    filtered.state = ResolverStatus::State::Filtered;
    filtered.chosen = QStringLiteral("DoT");
    filtered.inUse = QStringLiteral("DoT");
    filtered.sinceMs = 1765262400000; // 2025-12-09 06:40:00 UTC
    ResolverStatus down = filtered;
    down.state = ResolverStatus::State::FailOpen;
    down.inUse = QStringLiteral("DNS");
    down.sinceMs += 95500;
    down.detail = QStringLiteral("no answer from 192.0.2.53 on DoT and DNS");
    facts.resolver = {filtered, down};
    const QString expected =
        SystemReport::build(sampleFacts()) +
        QStringLiteral("\n\nResolver:"
                       "\n  - Now: 2025-12-09 06:41:35 UTC open (chosen DoT, in use DNS): no answer from "
                       "192.0.2.53 on DoT and DNS"
                       "\n  - Last changes, oldest first:"
                       "\n\t- 2025-12-09 06:40:00 UTC filtered (chosen DoT, in use DoT)"
                       "\n\t- 2025-12-09 06:41:35 UTC open (chosen DoT, in use DNS): no answer from "
                       "192.0.2.53 on DoT and DNS");
    QCOMPARE(SystemReport::build(facts), expected);
}

void TestBackendLogic::systemReportSignedOut()
{
    SystemReport::Facts facts = sampleFacts();
    facts.token = -1;
    facts.uid.clear();
    facts.controlDns = 0;
    facts.protocol = 0;
    facts.profiles.clear();
    facts.osDisplayVersion.clear();
    facts.machineUniqueId.clear();
    QString tail = interfacesAndSystem;
    tail.replace(QStringLiteral("Windows 11 Pro 23H2"), QStringLiteral("Windows 11 Pro "));
    tail.replace(QStringLiteral("Machine: abc123"), QStringLiteral("Machine: "));
    const QString expected =
        QStringLiteral("Agent: Corvane Agent"
                       "\nVersion: 4.0.0"
                       "\nToken: "
                       "\nUID: "
                       "\nDNS: 127.53.0.1, fd00:53::1"
                       "\nProtection is turned on: no"
                       "\nProtocol: DNS"
                       "\n\nProfiles: Oops! Something went wrong. Please make sure your "
                       "internet connection is stable or contact our technical support by "
                       "support@corvane.test") +
        tail;
    QCOMPARE(SystemReport::build(facts), expected);
    QVERIFY(!SystemReport::build(facts).endsWith(QLatin1Char('\n')));
}

void TestBackendLogic::systemReportAdModeHasNoUid()
{
    SystemReport::Facts facts = sampleFacts();
    facts.showUid = false;
    facts.controlDns = 2;
    const QString report = SystemReport::build(facts);
    QVERIFY(!report.contains(QLatin1String("UID:")));
    QVERIFY(report.contains(
        QLatin1String("\nToken: 1001\nDNS: 127.53.0.1, fd00:53::1\nProtection is turned on: no")));
}

void TestBackendLogic::protocolNames_data()
{
    QTest::addColumn<quint32>("protocol");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0u << "DNS";
    QTest::newRow("1") << 1u << "DOH";
    QTest::newRow("2") << 2u << "DOT";
    QTest::newRow("7") << 7u << "indefined";
}

void TestBackendLogic::protocolNames()
{
    QFETCH(quint32, protocol);
    QFETCH(QString, name);
    QCOMPARE(SystemReport::protocolName(protocol), name);
}

void TestBackendLogic::debugJsonShape()
{
    const QString json = SystemReport::debugJson(QStringLiteral("1  127.53.0.2  0.1 ms\n"),
                                                 QStringLiteral("text = \"blocked\"\n"));
    QCOMPARE(json,
             QStringLiteral("[{\"log_message\":\"1  127.53.0.2  0.1 ms\\n\",\"log_name\":\"traceroute\"},"
                            "{\"log_message\":\"text = \\\"blocked\\\"\\n\",\"log_name\":\"nslookup\"}]"));
}

QTEST_GUILESS_MAIN(TestBackendLogic)
#include "tst_backend_logic.moc"
