#pragma once

#include "mainwindow.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

// The window's widgets, found by their object names as a user's tools would.
struct WindowHandles
{
    explicit WindowHandles(MainWindow &window)
        : label(window.findChild<QLabel *>(QStringLiteral("label_5")))
        , bar(window.findChild<QProgressBar *>(QStringLiteral("progressBar")))
        , button(window.findChild<QPushButton *>(QStringLiteral("pushButton")))
    {
    }
    bool valid() const { return label && bar && button; }

    QLabel *label;
    QProgressBar *bar;
    QPushButton *button;
};
