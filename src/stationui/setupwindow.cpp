/*
 * Builds a station file from boards plugged in one after another. A timer runs look(), which
 * passes the slots so far to the recorder and appends one when a new place is found; the table is
 * redrawn from that list and never read back. load() fills the fields and the list from an
 * existing file and keeps a copy of it, which setup() overlays with what the window shows. save()
 * checks that result, and the image if one is named, before writing. Since load() overwrites the
 * fields and the list, it belongs before any typing or plugging in.
 */
#include "setupwindow.h"

#include "records.h"
#include "stationinputs.h"

#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QTableWidget>
#include <QVBoxLayout>

// Keeps a reference to system and hands it to the recorder as well, so it must outlive the window.
SetupWindow::SetupWindow(const QString &path, StationSystem &system, const QString &byPathFolder, QWidget *parent)
    : QWidget(parent)
    , path(path)
    , system(system)
    , recorder(system, byPathFolder)
    , station(new QLineEdit(QSysInfo::machineHostName(), this))
    , image(new QLineEdit(this))
    , sha256(new QLineEdit(this))
    , record(new QLineEdit(this))
    , table(new QTableWidget(0, 3, this))
    , statusLabel(new QLabel(this))
    , removeButton(new QPushButton(tr("&Remove the last slot"), this))
    , saveButton(new QPushButton(tr("&Save"), this))
{
    setWindowTitle(tr("%1 - NAVIRO2 station set-up").arg(QFileInfo(path).fileName()));
    station->setObjectName(QStringLiteral("station"));
    image->setObjectName(QStringLiteral("image"));
    sha256->setObjectName(QStringLiteral("sha256"));
    record->setObjectName(QStringLiteral("record"));
    table->setObjectName(QStringLiteral("slots"));
    statusLabel->setObjectName(QStringLiteral("status"));
    removeButton->setObjectName(QStringLiteral("remove"));
    saveButton->setObjectName(QStringLiteral("save"));
    image->setPlaceholderText(tr("empty: the image compiled in"));
    sha256->setPlaceholderText(tr("empty: the image's own, filled in on saving"));
    table->setHorizontalHeaderLabels({tr("Slot"), tr("Port"), tr("Place")});
    table->horizontalHeader()->setStretchLastSection(true);
    // Read-only, because an edit in a cell would never reach slotList, from which setup() takes
    // the slots.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QFont big = statusLabel->font();
    big.setPointSize(big.pointSize() + 4);
    statusLabel->setFont(big);
    statusLabel->setWordWrap(true);

    auto *form = new QFormLayout;
    form->addRow(tr("Station &name:"), station);
    form->addRow(tr("&Image file:"), image);
    form->addRow(tr("Its SHA-&256:"), sha256);
    form->addRow(tr("Re&cord file:"), record);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(removeButton);
    buttons->addStretch(1);
    buttons->addWidget(saveButton);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(statusLabel);
    layout->addWidget(table, 1);
    layout->addLayout(buttons);
    connect(removeButton, &QPushButton::clicked, this, &SetupWindow::removeLast);
    connect(saveButton, &QPushButton::clicked, this, [this] {
        QString error;
        // The condition runs save() first, so error is filled before the second text uses it.
        // Plain path would name the constructor's parameter, which the lambda does not capture.
        statusLabel->setText(save(&error) ? tr("Saved to %1.").arg(this->path) : tr("Not saved: %1").arg(error));
    });
    timer.setInterval(500);
    connect(&timer, &QTimer::timeout, this, &SetupWindow::look);
    recorder.begin();
    timer.start();
    // With no slots yet, this asks for slot A and disables both buttons.
    showSlots();
}

QString SetupWindow::slotName(int index)
{
    // Index 0 gives A and 25 gives Z; from 26 on it is the one-based position, so 26 gives 27.
    return index < 26 ? QString(QLatin1Char(char('A' + index))) : QString::number(index + 1);
}

bool SetupWindow::load(QString *error)
{
    // A file that does not exist yet is a new station, not an error: the fields keep their
    // defaults, the machine's host name among them.
    if (!QFileInfo::exists(path))
        return true;
    // Read into a local first, so that a failed read leaves the window as it was.
    StationSetup file;
    if (!StationSetup::read(path, &file, error))
        return false;
    if (!file.station.isEmpty())
        station->setText(file.station);
    image->setText(file.image);
    // value(0) gives an empty string when the file approves no hash, where at(0) would need an
    // entry.
    sha256->setText(file.approvedSha256.value(0));
    record->setText(file.record);
    slotList = file.slotSettings;
    loaded = file;
    showSlots();
    return true;
}

void SetupWindow::look()
{
    const SlotRecorder::Found found = recorder.look(slotList);
    if (found.takenBy >= 0) {
        // Said, or the engineer waits for a slot that never comes.
        statusLabel->setText(tr("%1 is in the socket of slot %2, which is set up already: plug a board into slot %3.")
                                 .arg(found.port, slotList.at(found.takenBy).name, slotName(int(slotList.size()))));
        showBoards();
        return;
    }
    // Nothing new: only the port column is refreshed, so a message such as the one after saving
    // stays in view.
    if (found.place.isEmpty()) {
        showBoards();
        return;
    }
    // The size before appending is the new slot's index: with two slots present it is 2, hence C.
    slotList.append(SlotSetting {slotName(int(slotList.size())), found.place});
    showSlots();
}

void SetupWindow::removeLast()
{
    if (slotList.isEmpty())
        return;
    // Only the end is taken off, so the remaining names keep their order and the next board gets
    // the name just freed.
    slotList.removeLast();
    showSlots();
}

void SetupWindow::showSlots()
{
    table->setRowCount(int(slotList.size()));
    for (int i = 0; i < slotList.size(); ++i) {
        table->setItem(i, 0, new QTableWidgetItem(slotList.at(i).name));
        // Left empty for showBoards(), which fills existing items and creates none; it must
        // therefore run after this loop.
        table->setItem(i, 1, new QTableWidgetItem);
        // The socket's link name is what tells the places apart; the whole
        // path is in the tip.
        auto *place = new QTableWidgetItem(QFileInfo(slotList.at(i).path).fileName());
        place->setToolTip(slotList.at(i).path);
        table->setItem(i, 2, place);
    }
    showBoards();
    removeButton->setEnabled(!slotList.isEmpty());
    saveButton->setEnabled(!slotList.isEmpty());
    statusLabel->setText(tr("Plug a board into slot %1 (%2 set up so far).").arg(slotName(int(slotList.size()))).arg(slotList.size()));
}

// What is in each slot's socket now: a board pulled during the set-up
// leaves its slot, and shows as gone.
void SetupWindow::showBoards()
{
    bool changed = false;
    for (int i = 0; i < slotList.size(); ++i) {
        const QString node = system.nodeOf(slotList.at(i).path);
        const QString shown = node.isEmpty() ? tr("no board") : node;
        QTableWidgetItem *item = table->item(i, 1);
        // This runs at every tick, so the text is compared first and the columns are resized only
        // when a port came or went.
        if (item && item->text() != shown) {
            item->setText(shown);
            changed = true;
        }
    }
    if (changed)
        table->resizeColumnsToContents();
}

StationSetup SetupWindow::setup() const
{
    // What the window does not show (the restart window, who runs the line
    // and what it makes) stays as the file had it.
    StationSetup made = loaded;
    made.station = station->text().trimmed();
    made.image = image->text().trimmed();
    // A label names the image it was written for.
    if (made.image != loaded.image)
        made.imageLabel.clear();
    // The field alone decides: left empty, the list stays empty, which save() takes as a request
    // to fill in the image's own hash.
    made.approvedSha256.clear();
    if (!sha256->text().trimmed().isEmpty())
        made.approvedSha256 = QStringList {sha256->text().trimmed().toLower()};
    made.record = record->text().trimmed();
    made.slotSettings = slotList;
    return made;
}

bool SetupWindow::save(QString *error)
{
    StationSetup made = setup();
    // The form is checked before the image is loaded, and also when no image is named, where it is
    // the only check on the hash.
    if (!made.approvedSha256.isEmpty() && !isSha256(made.approvedSha256.first())) {
        *error = tr("the SHA-256 needs 64 hexadecimal digits");
        return false;
    }
    // The image a station is locked to is the one engineering sees now.
    if (!made.image.isEmpty()) {
        QByteArray bytes;
        ImageFacts facts;
        if (!loadImage(made.image, &bytes, &facts, error))
            return false;
        if (made.approvedSha256.isEmpty()) {
            made.approvedSha256 = QStringList {facts.sha256};
            // Once filled in, the hash binds later saves: if the image file changes afterwards,
            // saving is refused until the field is cleared or corrected.
            sha256->setText(facts.sha256);
        } else if (made.approvedSha256.first() != facts.sha256) {
            *error = tr("the image %1 has the SHA-256 %2, not the one given").arg(made.image, facts.sha256);
            return false;
        }
    }
    return made.save(path, error);
}

QString SetupWindow::status() const
{
    return statusLabel->text();
}
