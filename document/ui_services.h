// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/image_source.h"

#include <memory>
#include <optional>
#include <string>

namespace quadrel {

class CQuadrelDoc;
class TQueryQueue;

// What the document needs from whoever hosts it: the desktop program shows dialogs, a wait cursor and
// message boxes; the command-line tool and the tests answer without a window. The defaults do nothing
// and decline every dialog.
class UiServices {
public:
    virtual ~UiServices() = default;

    // Long steps: the program shows the wait cursor and says in the status bar what is running.
    virtual void beginBusy(const std::string& what) {}
    virtual void endBusy() {}

    enum class MessageKind { Information, Warning, Error };
    virtual void showMessage(MessageKind kind, const std::string& text) {}
    // A short note on what a command did, for the status bar; it stays until the next command.
    virtual void showStatus(const std::string& text) {}

    // A question the user answers with Yes or No (and Cancel when `withCancel`). Hosts without a window
    // answer Cancel, or No without Cancel, so that nothing is discarded or removed unasked.
    enum class Answer { Yes, No, Cancel };
    virtual Answer ask(const std::string& text, bool withCancel) { return withCancel ? Answer::Cancel : Answer::No; }

    // Modal dialogs opened by document commands; each returns true when the user pressed OK and the
    // dialog has changed the document's state accordingly.
    virtual bool runClassSetup(CQuadrelDoc& doc) { return false; }
    virtual bool runFeaturesSetup(CQuadrelDoc& doc) { return false; }
    virtual bool runManualThreshold(CQuadrelDoc& doc) { return false; }
    // The same dialogs without applying their result, which the host then applies off the UI thread: the
    // accepted object mask, the accepted class rule; null when the user cancelled.
    virtual BitmapPtr chooseThresholdMask(CQuadrelDoc& doc) { return nullptr; }
    virtual std::shared_ptr<TQueryQueue> chooseClassRule(CQuadrelDoc& doc) { return nullptr; }

    // A file with several pages or channels: which one to open; nullopt when the user cancels.
    virtual std::optional<ImageChoice> choosePageAndChannel(const std::string& path, const ImageLayout& layout) {
        return std::nullopt;
    }

    // File choosers; nullopt when the user cancels.
    virtual std::optional<std::string> chooseOpenFile(const std::string& title, const std::string& filter,
                                                      const std::string& initialDir) {
        return std::nullopt;
    }
    virtual std::optional<std::string> chooseSaveFile(const std::string& title, const std::string& filter,
                                                      const std::string& initialPath) {
        return std::nullopt;
    }
};

// Shows the wait cursor for one scope.
class BusyScope {
public:
    BusyScope(UiServices& ui, const std::string& what) : m_ui(ui) { m_ui.beginBusy(what); }
    ~BusyScope() { m_ui.endBusy(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    UiServices& m_ui;
};

} // namespace quadrel
