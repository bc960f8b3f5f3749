// SPDX-License-Identifier: BSD-3-Clause
#include "shell/favorites_panel.h"

#include "document/profile.h"

#include <QDir>
#include <QFileIconProvider>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QUrl>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QToolBox>
#include <QVBoxLayout>

namespace quadrel {

QString expandEnvironment(const QString& text) {
    // The alternation has one group per form, and only one captures per match, hence the fallback
    // from group 1 to 3. "${HOME}/x" and "%HOME%/x" expand alike.
    static const QRegularExpression pattern(R"(\$\{(\w+)\}|\$(\w+)|%(\w+)%)");
    QString out;
    qsizetype last = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Copies the literal text between the previous match and this one.
        out += text.mid(last, m.capturedStart() - last);
        QString name = m.captured(1);
        if (name.isEmpty()) name = m.captured(2);
        if (name.isEmpty()) name = m.captured(3);
        const QByteArray value = qgetenv(name.toLocal8Bit().constData());
        // Set versus unset is tested, not an empty value. A variable set to nothing expands to
        // nothing, while an unset "%NOPE%" stays exactly as written.
        out +=
            qEnvironmentVariableIsSet(name.toLocal8Bit().constData()) ? QString::fromLocal8Bit(value) : m.captured(0);
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

QString favoritesFolder() {
    // Without XDG_DATA_HOME, the data folder is ~/.local/share under the home path.
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty()) dataHome = QDir::homePath() + "/.local/share";
    const QString fallback = dataHome + "/Halvex/Quadrel/Favorites";
    const std::string stored = CProfile("Path").getString("Favorites", "");
    // A non-empty stored setting replaces the whole default path; it is not appended to it.
    if (stored.empty()) return fallback;
    return expandEnvironment(QString::fromStdString(stored));
}

FavoritesList::FavoritesList(QWidget* parent) : QListWidget(parent) {
    // Drag-only with a copy action: entries can be dragged out of the list, but nothing can be
    // dropped onto it.
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setDefaultDropAction(Qt::CopyAction);
}

QStringList FavoritesList::mimeTypes() const {
    return {QStringLiteral("text/uri-list")};
}

QMimeData* FavoritesList::mimeData(const QList<QListWidgetItem*>& items) const {
    // Each dragged entry becomes a local file URL built from the path stored in its UserRole data.
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QListWidgetItem* item : items)
        urls << QUrl::fromLocalFile(FavoritesPanel::pathOf(item));
    data->setUrls(urls);
    return data;
}

QString FavoritesPanel::pathOf(const QListWidgetItem* item) {
    // A null item yields an empty string rather than failing.
    return item ? item->data(Qt::UserRole).toString() : QString();
}

FavoritesPanel::FavoritesPanel(QWidget* parent) : QWidget(parent), m_list(new FavoritesList) {
    setObjectName("Favorites");
    auto* pages = new QToolBox(this);
    m_list->setObjectName("FavoritesList");
    m_list->setViewMode(QListView::ListMode);
    m_list->setIconSize(QSize(16, 16));
    // Double-click and Enter both activate an entry.
    connect(m_list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (item) Q_EMIT openRequested(pathOf(item));
    });
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The menu applies to the entry under the cursor, else the current entry (as with the menu
        // key), else it is not shown.
        QListWidgetItem* item = m_list->itemAt(at);
        if (!item) item = m_list->currentItem();
        if (!item) return;
        QMenu menu(this);
        QAction* open = menu.addAction(QStringLiteral("Open"));
        // Only choosing Open emits; dismissing the menu does nothing.
        if (menu.exec(m_list->viewport()->mapToGlobal(at)) == open) Q_EMIT openRequested(pathOf(item));
    });
    pages->addItem(m_list, "Favorites");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pages);
}

void FavoritesPanel::reload(const QString& folder) {
    // The list is cleared first, so a missing folder leaves it empty rather than stale.
    m_list->clear();
    const QDir dir(folder);
    if (!dir.exists()) return;
    QFileIconProvider icons;
    // Directories are left out, hidden files are listed, and entries are sorted by name. The
    // absolute path goes into UserRole data for pathOf and the drag.
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
        auto* item = new QListWidgetItem(icons.icon(info), info.fileName(), m_list);
        item->setToolTip(info.absoluteFilePath());
        item->setData(Qt::UserRole, info.absoluteFilePath());
    }
}

} // namespace quadrel
