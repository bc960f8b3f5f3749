// SPDX-License-Identifier: BSD-3-Clause
#include "automation/quadrel_automation.h"

#include "core/feature_catalog.h"
#include "core/features.h"
#include "document/doc_snapshot.h"
#include "document/quadrel_doc.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QRegularExpression>
#include <QVariant>

#include <climits>
#include <dlfcn.h>
#include <new>

namespace quadrel {

extern const char* const kAutomationInterfaceXml; // generated from automation/Quadrel.IQuadrel.xml

namespace {

// An empty result: D-Bus has no empty variant, so it is a variant holding an empty array of variants.
QDBusVariant emptyResult() { return QDBusVariant(QVariant::fromValue(QVariantList())); }

QDBusMessage invalidArgs(const QDBusMessage& m, const QString& why) {
    return m.createErrorReply(QDBusError::InvalidArgs, why);
}

// A bad argument is named by its beginning: echoing it whole would send a client's megabytes back to it.
QString quoted(const QString& text) {
    constexpr qsizetype kShown = 80;
    return text.size() <= kShown ? text : text.left(kShown) + QStringLiteral("...");
}

// The longest text argument found in a call's arguments, variants included.
qsizetype longestText(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) return v.toString().size();
    if (v.typeId() == QMetaType::QByteArray) return v.toByteArray().size();
    if (v.typeId() == QMetaType::QStringList) {
        qsizetype longest = 0;
        for (const QString& s : v.toStringList())
            longest = std::max(longest, s.size());
        return longest;
    }
    if (v.canConvert<QDBusVariant>() && v.typeId() == qMetaTypeId<QDBusVariant>())
        return longestText(v.value<QDBusVariant>().variant());
    return 0;
}

// libdbus stops reading a connection while the messages it has handed out and not yet freed hold more than
// 63 MiB, and reads again when they are freed. Qt frees a message on the thread that handled it, where the
// socket cannot be watched again: one message of that size left the connection deaf for good. Qt cannot
// stop the reading in a way that resumes, so it is never stopped; the bus bounds what it queues for a
// connection, and calls beyond kMaxTextArgument are refused at once.
void keepReading(const QDBusConnection& connection) {
    using SetMaxReceived = void (*)(void*, long);
    static const auto set = reinterpret_cast<SetMaxReceived>(dlsym(RTLD_DEFAULT, "dbus_connection_set_max_received_size"));
    if (set && connection.internalPointer()) set(connection.internalPointer(), LONG_MAX);
}

} // namespace

QuadrelAutomation::QuadrelAutomation(std::function<CQuadrelDoc*()> document, QObject* parent)
    : QDBusVirtualObject(parent), m_document(std::move(document)) {}

QString QuadrelAutomation::interfaceXml() { return QString::fromUtf8(kAutomationInterfaceXml); }

bool QuadrelAutomation::registerOn(QDBusConnection connection, bool claimName, QString& error) {
    if (!connection.isConnected()) {
        error = QStringLiteral("no session bus: ") + connection.lastError().message();
        return false;
    }
    keepReading(connection);
    if (!connection.registerVirtualObject(kPath, this)) {
        error = QStringLiteral("cannot register the object: ") + connection.lastError().message();
        return false;
    }
    if (claimName && !connection.registerService(kService)) {
        connection.unregisterObject(kPath);
        error = QStringLiteral("the name %1 is taken: ").arg(kService) + connection.lastError().message();
        return false;
    }
    return true;
}

bool QuadrelAutomation::handOver(QDBusConnection connection, const QString& path, QString& error) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInstanceInterface, QStringLiteral("OpenFile"));
    call << path;
    const QDBusMessage answer = connection.call(call, QDBus::Block, 60000);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
        error = answer.errorMessage();
        return false;
    }
    if (!answer.arguments().front().toBool()) error = QStringLiteral("the running program could not open ") + path;
    return answer.arguments().front().toBool();
}

QuadrelAutomation::~QuadrelAutomation() = default; // the writers' threads are joined: every call gets its answer

void QuadrelAutomation::joinEndedWriters() {
    m_writers.remove_if([](const Writer& w) { return w.done->load(); });
}

void QuadrelAutomation::exportInBackground(int kind, const QString& path, const QDBusMessage& message,
                                           const QDBusConnection& connection) {
    joinEndedWriters();
    // Encoding a whole picture takes up to seconds: it runs on a copy of the document (sharing its pictures,
    // which the document replaces rather than edits), and the window keeps painting and answering meanwhile.
    auto copy = std::make_unique<CQuadrelDoc>();
    copy->AdoptSnapshot(m_document()->TakeSnapshot());
    auto done = std::make_shared<std::atomic<bool>>(false);
    message.setDelayedReply(true);
    CQuadrelDoc* doc = copy.get();
    m_writers.push_back({done, std::move(copy), std::jthread([doc, done, kind, path = path.toStdString(), message,
                                                               connection] {
                             bool ok = false;
                             try {
                                 std::string error;
                                 ok = doc->ExportImage(static_cast<CQuadrelDoc::ExportKind>(kind), path, error);
                             } catch (const std::exception&) {
                                 ok = false; // out of memory: the call says the picture was not written
                             }
                             QDBusConnection(connection).send(message.createReply(QVariant(ok)));
                             done->store(true);
                         })});
}

QString QuadrelAutomation::introspect(const QString&) const {
    // Only the interface elements: the bus library adds the node and the standard interfaces.
    const QString xml = interfaceXml();
    const qsizetype from = xml.indexOf(QStringLiteral("<interface"));
    const qsizetype to = xml.lastIndexOf(QStringLiteral("</interface>"));
    if (from < 0 || to < 0) return {};
    return xml.mid(from, to + 12 - from);
}

bool QuadrelAutomation::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    const QString member = message.member();
    const QString iface = message.interface();
    const QString signature = message.signature();
    const QList<QVariant> args = message.arguments();
    CQuadrelDoc* doc = m_document ? m_document() : nullptr;
    // Paths, class and feature names are short: a text beyond the limit is refused before any work.
    for (qsizetype i = 0; i < args.size(); ++i)
        if (longestText(args.at(i)) > kMaxTextArgument) {
            connection.send(invalidArgs(message, QStringLiteral("argument %1 of %2 is longer than %3 characters")
                                                     .arg(i + 1)
                                                     .arg(member)
                                                     .arg(kMaxTextArgument)));
            return true;
        }

    auto reply = [&](const QVariant& value) {
        connection.send(message.createReply(value));
        return true;
    };
    auto fail = [&](const QDBusMessage& error) {
        connection.send(error);
        return true;
    };
    auto needs = [&](const char* expected) {
        if (signature == QLatin1String(expected)) return true;
        fail(invalidArgs(message, QStringLiteral("%1 takes arguments of type '%2', not '%3'")
                                      .arg(member, QLatin1String(expected), signature)));
        return false;
    };
    auto allFeatures = [&]() -> QStringList {
        QStringList names;
        for (const FeatureEntry& f : featureCatalogue()) names << QString::fromStdString(f.name);
        return names;
    };

    if (iface == QLatin1String("org.freedesktop.DBus.Properties")) {
        if (member == QLatin1String("Get")) {
            if (!needs("ss")) return true;
            const QString name = args.at(1).toString();
            if (args.at(0).toString() != QLatin1String(kInterface) && !args.at(0).toString().isEmpty())
                return fail(message.createErrorReply(QDBusError::UnknownInterface, quoted(args.at(0).toString())));
            if (name == QLatin1String("AllFeatures")) {
                const QStringList names = allFeatures();
                if (names.isEmpty()) return fail(invalidArgs(message, QStringLiteral("the feature table is empty")));
                return reply(QVariant::fromValue(QDBusVariant(names)));
            }
            if (name == QLatin1String("GetDummy")) return reply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(emptyResult()))));
            return fail(message.createErrorReply(QDBusError::UnknownProperty, quoted(name)));
        }
        if (member == QLatin1String("GetAll")) {
            if (!needs("s")) return true;
            QVariantMap all;
            all.insert(QStringLiteral("AllFeatures"), allFeatures());
            all.insert(QStringLiteral("GetDummy"), QVariant::fromValue(emptyResult()));
            return reply(all);
        }
        if (member == QLatin1String("Set"))
            return fail(message.createErrorReply(QDBusError::PropertyReadOnly, QStringLiteral("the properties are read-only")));
        return fail(message.createErrorReply(QDBusError::UnknownMethod, member));
    }
    // A change made now would be overwritten when the running step installs its result.
    auto refuseWhileBusy = [&]() {
        const QString step = m_busy ? m_busy() : QString();
        if (step.isEmpty()) return false;
        fail(message.createErrorReply(QLatin1String(kBusyError),
                                      QStringLiteral("%1 cannot run now: the program is busy with \"%2\"; "
                                                     "try again when it has finished")
                                          .arg(member, step)));
        return true;
    };
    if (iface == QLatin1String(kInstanceInterface)) {
        if (member != QLatin1String("OpenFile")) return fail(message.createErrorReply(QDBusError::UnknownMethod, member));
        if (!needs("s")) return true;
        if (!m_openFile) return reply(false);
        if (refuseWhileBusy()) return true;
        const Refusal refused = m_openFile(args.at(0).toString());
        if (!refused.errorName.isEmpty()) return fail(message.createErrorReply(refused.errorName, refused.message));
        return reply(true);
    }
    if (!iface.isEmpty() && iface != QLatin1String(kInterface)) return false;

    try {
        if (member == QLatin1String("GetImage") || member == QLatin1String("GetLabelImage") ||
            member == QLatin1String("GetROI")) {
            if (!needs("s")) return true;
            if (!doc) return reply(false);
            const auto kind = member == QLatin1String("GetImage")        ? CQuadrelDoc::ExportKind::Image
                              : member == QLatin1String("GetLabelImage") ? CQuadrelDoc::ExportKind::Labels
                                                                         : CQuadrelDoc::ExportKind::RegionMask;
            exportInBackground(static_cast<int>(kind), args.at(0).toString(), message, connection);
            return true;
        }
        if (member == QLatin1String("GetSelectedFeatures")) {
            if (!needs("v")) return true;
            // Only the argument's type matters: an array or not.
            const QVariant inner = args.at(0).value<QDBusVariant>().variant();
            bool isArray = inner.canConvert<QDBusArgument>() ? inner.value<QDBusArgument>().currentType() == QDBusArgument::ArrayType
                                                             : inner.typeId() == QMetaType::QVariantList ||
                                                                   inner.typeId() == QMetaType::QStringList ||
                                                                   inner.typeId() == QMetaType::QByteArray;
            return reply(isArray);
        }
        if (member == QLatin1String("GetSelFeatures")) {
            if (!needs("v")) return true;
            QVariantList one;
            one << QStringLiteral("This is a new std::string");
            return reply(QVariant::fromValue(QDBusVariant(one)));
        }
        if (member == QLatin1String("LoadROI")) {
            if (!needs("sd")) return true;
            if (!doc) return reply(false);
            if (refuseWhileBusy()) return true;
            std::string error;
            return reply(doc->LoadROI(args.at(0).toString().toStdString(), error));
        }
        if (member == QLatin1String("GetFeatures")) {
            if (!needs("ss")) return true;
            const TFeature feature = featureFromName(args.at(1).toString().toStdString());
            if (feature.id() == 0) return reply(QVariant::fromValue(emptyResult()));
            const QString className = args.at(0).toString();
            std::shared_ptr<TCellIdList> cls = doc ? doc->FindClass(className.toStdString()) : nullptr;
            if (!cls) return fail(invalidArgs(message, QStringLiteral("there is no class '%1'").arg(quoted(className))));
            if (cls->empty()) return fail(invalidArgs(message, QStringLiteral("the class '%1' has no cells").arg(quoted(className))));
            const FeatureScale scale = doc->CalibrationScale();
            const std::shared_ptr<const TCellDictionary> cells = doc->GetCells();
            FeatureEvaluator eval;
            QVariantList values;
            for (const TCellId& id : cls->ids())
                if (const TCellBaseFeature* r = cells->find(id.label))
                    values << static_cast<double>(eval.value(feature, *r, scale));
            return reply(QVariant::fromValue(QDBusVariant(values)));
        }
    } catch (const std::bad_alloc&) {
        return fail(message.createErrorReply(QDBusError::NoMemory, QStringLiteral("out of memory")));
    }
    return fail(message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("no method '%1'").arg(member)));
}

} // namespace quadrel
