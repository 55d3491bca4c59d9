#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class DesktopAnimations;
class QAbstractAnimation;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVariantAnimation;

// The page's clock: the time left to the goal, then the overtime with a leading "+";
// a dot that shows whether a typing window is open, a caption naming the goal, and a
// short swell each time the goal is reached. Holds only the values it is given.
class TimerDisplay final : public QWidget {
    Q_OBJECT

public:
    explicit TimerDisplay(qreal clockSize = 34, QWidget *parent = nullptr);
    ~TimerDisplay() override;

    void setActiveSeconds(double seconds);
    void setGoalSeconds(qint64 seconds);
    void setIsActive(bool active);
    // A change after the display has appeared celebrates; the first value never does.
    void setCompletionPulse(qint64 pulse);

    double activeSeconds() const { return m_activeSeconds; }
    qint64 goalSeconds() const { return m_goalSeconds; }
    bool isActive() const { return m_isActive; }
    qint64 completionPulse() const { return m_completionPulse; }

    // "mm:ss" left to the goal (rounded up to whole seconds), "+mm:ss" of overtime once reached.
    static QString clockText(double activeSeconds, qint64 goalSeconds);
    static QString captionText(double activeSeconds, qint64 goalSeconds);
    static bool isGoalReached(double activeSeconds, qint64 goalSeconds) { return activeSeconds >= double(goalSeconds); }

    // The desktop's "reduce motion" wish: no swell. Asked of the desktop without waiting; until
    // it answers, the swell plays. One set here holds instead.
    bool reduceMotion() const;
    void setReduceMotion(bool on) { m_reduceMotion = on; }
    bool isCelebrating() const { return m_celebrating; }
    void celebrate();

    QLabel *clockLabel() const { return m_clock; }
    QLabel *captionLabel() const { return m_caption; }
    QWidget *dot() const { return m_dot; }

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void applyScale(qreal scale);
    void updateDotColor(bool animated);

    double m_activeSeconds = 0;
    qint64 m_goalSeconds = 0;
    bool m_isActive = false;
    qint64 m_completionPulse = 0;
    bool m_celebrating = false;
    const DesktopAnimations &m_desktopAnimations;
    std::optional<bool> m_reduceMotion;
    bool m_hasAppeared = false;
    const qreal m_clockSize;
    // The clock text length the row's room was last measured for (-1: measure again).
    qsizetype m_roomMeasuredForLength = -1;

    QWidget *m_dot;
    QLabel *m_clock;
    QLabel *m_caption;
    QWidget *m_row;
    QHBoxLayout *m_rowLayout;
    QPointer<QVariantAnimation> m_dotAnimation;
    QPointer<QAbstractAnimation> m_celebration;
};

// The row of goal options shown until writing starts; choosing one emits its minutes.
class GoalPicker final : public QWidget {
    Q_OBJECT

public:
    explicit GoalPicker(QWidget *parent = nullptr);

    void setSelectedSeconds(qint64 seconds);
    qint64 selectedSeconds() const { return m_selectedSeconds; }

    // The option's button, or null for minutes that are not an option.
    QPushButton *button(int minutes) const;
    static bool isSelected(const QPushButton *button);

    void setVisible(bool visible) override;

signals:
    void selected(int minutes);

protected:
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void makeCapsules();
    void restyle();

    qint64 m_selectedSeconds = 0;
    bool m_capsules = false; // the options' style sheets are made
    QList<QPushButton *> m_buttons;
    QLabel *m_label;
};
