// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QDBusVirtualObject>
#include <QString>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace quadrel {

class CQuadrelDoc;

// The open document as a D-Bus object (interface Quadrel.IQuadrel). Messages are dispatched here by hand
// so that the interface is exactly the one its introspection file describes: argument types are checked
// and answered with an error, never guessed, and the properties are served from the same table.
class QuadrelAutomation : public QDBusVirtualObject {
    Q_OBJECT
public:
    static constexpr const char* kService = "Quadrel.Document";
    static constexpr const char* kPath = "/Document";
    static constexpr const char* kInterface = "Quadrel.IQuadrel";

    // A second start of the program hands its file to the running one through this interface.
    static constexpr const char* kInstanceInterface = "Quadrel.Instance";
    // The error of a call that would change the document while a step runs in the background.
    static constexpr const char* kBusyError = "Quadrel.Error.Busy";
    // The longest text argument a call takes (characters): longer ones are refused with InvalidArgs.
    static constexpr qsizetype kMaxTextArgument = 65536;

    // `document` gives the document open at the time of each call (null when there is none).
    explicit QuadrelAutomation(std::function<CQuadrelDoc*()> document, QObject* parent = nullptr);

    // Why a file handed over is not taken: a D-Bus error name and a message. An empty name takes it.
    struct Refusal {
        QString errorName;
        QString message;
    };
    // What the running program does with a file a second start hands over. It answers at once: no error
    // when it takes the file (opened once the call is answered), else why not.
    void setOpenFileHandler(std::function<Refusal(const QString&)> handler) { m_openFile = std::move(handler); }
    // The name of the step running in the background, empty when none: calls that change the document are
    // refused meanwhile (the step's result would overwrite them); reading calls answer.
    void setBusyQuery(std::function<QString()> busy) { m_busy = std::move(busy); }

    // Asks the program that owns the name to open a file; false when no program answers.
    static bool handOver(QDBusConnection connection, const QString& path, QString& error);

    // Registers the object and, when `claimName` is set, the well-known name. False with the reason when
    // the bus or the name cannot be had.
    bool registerOn(QDBusConnection connection, bool claimName, QString& error);

    ~QuadrelAutomation() override;

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

    // The interface description: the program's type library.
    static QString interfaceXml();

private:
    // Writes a picture of the document on a thread of its own and answers the call once it is written.
    void exportInBackground(int kind, const QString& path, const QDBusMessage& message,
                            const QDBusConnection& connection);
    void joinEndedWriters();

    struct Writer {
        std::shared_ptr<std::atomic<bool>> done;
        std::unique_ptr<CQuadrelDoc> copy; // made and let go on this thread, as the background steps do
        std::jthread thread;               // last: joined before the copy goes
    };
    std::list<Writer> m_writers;
    std::function<CQuadrelDoc*()> m_document;
    std::function<Refusal(const QString&)> m_openFile;
    std::function<QString()> m_busy;
};

} // namespace quadrel
