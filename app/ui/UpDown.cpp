/*
 * Keeps an integer position and a line edit in step, with two arrow buttons to change it. The
 * buttons and the Up and Down keys go through StepBy and SetPosition, which clamp and then write
 * the box; typing goes the other way, through AssociateChanged, which does not rewrite the box.
 */
#include "ui/UpDown.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

TUpDown::TUpDown(QWidget* Parent) : QWidget(Parent) {
    UpButton = new QToolButton(this);
    UpButton->setObjectName("UpButton");
    UpButton->setArrowType(Qt::UpArrow);
    DownButton = new QToolButton(this);
    DownButton->setObjectName("DownButton");
    DownButton->setArrowType(Qt::DownArrow);
    for (QToolButton* button : {UpButton, DownButton}) {
        // Clicking an arrow leaves the focus in the edit box.
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
    }
    connect(UpButton, &QToolButton::clicked, this, [this] { StepBy(1); });
    connect(DownButton, &QToolButton::clicked, this, [this] { StepBy(-1); });
    setFocusPolicy(Qt::NoFocus);
}

void TUpDown::SetAssociate(QLineEdit* Edit) {
    // Without this a former box would go on moving the position. Passing null just detaches.
    if (FAssociate) {
        FAssociate->removeEventFilter(this);
        disconnect(FAssociate, nullptr, this, nullptr);
    }
    FAssociate = Edit;
    if (FAssociate) {
        FAssociate->installEventFilter(this);
        connect(FAssociate, &QLineEdit::textChanged, this, &TUpDown::AssociateChanged);
        ShowPosition();
    }
}

void TUpDown::SetRange(int Min, int Max) {
    FMin = Min;
    // std::clamp needs a low end not above its high end: SetRange(10, 5) becomes 10 to 10.
    FMax = std::max(Min, Max);
    SetPosition(FPosition);
}

void TUpDown::SetPosition(int Value) {
    FPosition = std::clamp(Value, FMin, FMax);
    ShowPosition();
}

void TUpDown::StepBy(int Delta) {
    // Added in a wider type, so a position near the limits of int cannot overflow before it is
    // clamped.
    const long long next = static_cast<long long>(FPosition) + Delta;
    SetPosition(static_cast<int>(std::clamp<long long>(next, FMin, FMax)));
}

// setText comes back through AssociateChanged, which leaves the position as it is, so nothing
// loops.
void TUpDown::ShowPosition() {
    // Plain digits: never the locale's group separators.
    if (FAssociate && FAssociate->text() != QString::number(FPosition))
        FAssociate->setText(QString::number(FPosition));
}

// At most nine digits, so toInt cannot overflow. With a range of 0 to 100, typing 150 passes
// through 1 and 15; 150 is then refused and the position remains 15.
void TUpDown::AssociateChanged(const QString& Text) {
    if (Text.isEmpty() || Text.size() > 9)
        return;
    for (QChar c : Text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return;
    const int value = Text.toInt();
    if (value >= FMin && value <= FMax)
        FPosition = value;
}

bool TUpDown::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == FAssociate) {
        if (Event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(Event)->key();
            if (key == Qt::Key_Up || key == Qt::Key_Down) {
                StepBy(key == Qt::Key_Up ? 1 : -1);
                // Consumed, so the edit box does not handle the key as well.
                return true;
            }
        } else if (Event->type() == QEvent::FocusOut) {
            ShowPosition();
        }
    }
    return QWidget::eventFilter(Watched, Event);
}

void TUpDown::resizeEvent(QResizeEvent*) {
    const int half = height() / 2;
    UpButton->setGeometry(0, 0, width(), half);
    // The lower button takes the spare pixel of an odd height: 21 splits into 10 and 11.
    DownButton->setGeometry(0, half, width(), height() - half);
}
