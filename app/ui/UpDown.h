// The up-down control of the Options dialog's check frequency.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

// An up-down control attached to an edit box: the arrows (and the Up and Down keys in the box)
// step the position within Min to Max, and the box shows it as plain digits, without thousands
// separators. Text typed into the box moves the position when it is a whole number within the
// range; other text leaves the position as it was, and the box shows the position again when it
// loses the focus.
class TUpDown : public QWidget {
    Q_OBJECT
public:
    explicit TUpDown(QWidget* Parent = nullptr);

    void SetAssociate(QLineEdit* Edit);
    QLineEdit* Associate() const noexcept { return FAssociate; }

    int Min() const noexcept { return FMin; }
    int Max() const noexcept { return FMax; }
    void SetRange(int Min, int Max);
    int Position() const noexcept { return FPosition; }
    // Values outside the range are taken as the nearest end.
    void SetPosition(int Value);
    void StepBy(int Delta);

    QToolButton* UpButton = nullptr;
    QToolButton* DownButton = nullptr;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void AssociateChanged(const QString& Text);
    void ShowPosition();

    QLineEdit* FAssociate = nullptr;
    int FMin = 0;
    int FMax = 100;
    int FPosition = 0;
};
