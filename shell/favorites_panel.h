// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QListWidget>
#include <QString>
#include <QWidget>

namespace quadrel {

// Replaces $NAME, ${NAME} and %NAME% by the environment's values; unknown names stay as written.
QString expandEnvironment(const QString& text);

// The favorites folder: the setting "Favorites" of section "Path" with its environment variables
// expanded, by default $XDG_DATA_HOME/Halvex/Quadrel/Favorites.
QString favoritesFolder();

// The list of favorite files. Dragging an entry carries the file's URL, so dropping it on the window opens it.
class FavoritesList : public QListWidget {
    Q_OBJECT
public:
    explicit FavoritesList(QWidget* parent = nullptr);

protected:
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;
    QStringList mimeTypes() const override;
};

// The favorites panel: one page "Favorites" listing the files of the favorites folder with the
// desktop's icons for their types, by file name. Double-click, Enter and the menu's "Open" open a file.
class FavoritesPanel : public QWidget {
    Q_OBJECT
public:
    explicit FavoritesPanel(QWidget* parent = nullptr);
    void reload(const QString& folder);
    QListWidget* list() const { return m_list; }
    // The path an entry stands for.
    static QString pathOf(const QListWidgetItem* item);

Q_SIGNALS:
    void openRequested(const QString& path);

private:
    FavoritesList* m_list;
};

} // namespace quadrel
