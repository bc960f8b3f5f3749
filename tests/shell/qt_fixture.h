// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "document/ui_services.h"

#include <QString>
#include <QTemporaryDir>
#include <deque>
#include <string>
#include <vector>

namespace quadrel::test {

// Answers the document's UI requests without windows: file choosers return scripted paths, messages
// are recorded.
class FakeUi : public UiServices {
public:
    struct Message {
        MessageKind kind;
        std::string text;
    };
    std::vector<Message> messages;
    std::deque<std::string> savePaths;
    std::deque<std::string> openPaths;
    std::vector<std::string> busySteps;
    std::vector<std::string> statuses;
    // What the program proposed in its last file choosers.
    std::string lastOpenFilter, lastSaveFilter, lastSaveProposal;
    // Questions asked, and the answers to give in turn; without a scripted answer the question is
    // answered No.
    std::vector<std::string> questions;
    std::deque<Answer> answers;
    // The page and channel chosen when a stack opens; none cancels the opening.
    std::optional<ImageChoice> planeChoice;

    void beginBusy(const std::string& what) override { busySteps.push_back(what); }
    void showMessage(MessageKind kind, const std::string& text) override { messages.push_back({kind, text}); }
    void showStatus(const std::string& text) override { statuses.push_back(text); }
    Answer ask(const std::string& text, bool withCancel) override {
        questions.push_back(text);
        if (answers.empty()) return Answer::No;
        const Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    std::optional<ImageChoice> choosePageAndChannel(const std::string&, const ImageLayout&) override {
        return planeChoice;
    }
    std::optional<std::string> chooseOpenFile(const std::string&, const std::string&, const std::string&) override;
    std::optional<std::string> chooseSaveFile(const std::string&, const std::string&, const std::string&) override;
};

// A private folder for one test program: the settings file, the XDG folders and scratch files live in it.
class Sandbox {
public:
    Sandbox();
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // Writes the bundled sample picture and returns its path.
    QString samplePicture() const;

private:
    QTemporaryDir m_dir;
};

} // namespace quadrel::test
