/*
 * Builds the first-run sheet: two choice cards and a restore link, inside a dialog that Escape
 * cannot close. Keeping the writing local calls `onFinish` at once. The backup card and the
 * restore link swap the choices for a BackupSetupView in enable or restore mode. That view reports
 * back through finishSetup, which ends onboarding only if the engine is on and otherwise brings
 * the choices back. Fixed-size layouts make the dialog shrink or grow to fit whichever content is
 * shown.
 */
#include "OnboardingView.h"

#include "BackupSetupView.h"
#include "ButtonKeys.h"
#include "ScreenStyle.h"
#include "sync/SyncEngine.h"

#include <QAbstractButton>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// A card whose whole rectangle is the button; a thin rounded border, no fill. With the
// keyboard's focus the border is a wider one in the highlight colour.
class ChoiceCard : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        // With focus, the ring is drawn instead of the thin border, not on top of it.
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), focusWidth));
            // A pen is centred on its path, so insetting by half its width keeps the whole 2-pixel
            // stroke inside the widget.
            const qreal inset = focusWidth / 2;
            painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 10, 10);
            return;
        }
        QColor border = palette().color(QPalette::WindowText);
        border.setAlphaF(0.25);
        painter.setPen(QPen(border, 1));
        // The half-pixel inset puts the 1-pixel line on pixel centres, so it stays sharp under
        // antialiasing.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }

private:
    static constexpr qreal focusWidth = 2;
};

QLabel *secondaryLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    ScreenStyle::setSecondaryText(label);
    return label;
}

// Onboarding ends only through its own choices.
class OnboardingDialog : public QDialog {
public:
    using QDialog::QDialog;
    // Empty, so Escape and the window's close button, which both end in reject(), leave the dialog
    // open.
    void reject() override {}
};

} // namespace

QDialog *OnboardingView::makeSheet(SyncEngine &sync, std::function<void()> onFinish, QWidget *parent)
{
    auto *dialog = new OnboardingDialog(parent);
    dialog->setObjectName(QStringLiteral("onboardingSheet"));
    dialog->setAccessibleName(QStringLiteral("Welcome to Tamsel"));
    // Window-modal: it blocks only its parent window, not the whole application.
    dialog->setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // SetFixedSize pins the dialog to its content's size hint, so it resizes when the choices give
    // way to set-up.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new OnboardingView(sync, std::move(onFinish), dialog));
    return dialog;
}

QAbstractButton *OnboardingView::choiceCard(const QString &title, const QString &detail, bool recommended,
                                            QWidget *parent)
{
    auto *card = new ChoiceCard(parent);
    card->setCursor(Qt::PointingHandCursor);
    card->setAccessibleName(title);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *titleRow = new QHBoxLayout;
    auto *titleLabel = new QLabel(title, card);
    titleLabel->setObjectName(QStringLiteral("cardTitle"));
    QFont headline = titleLabel->font();
    headline.setWeight(QFont::DemiBold);
    titleLabel->setFont(headline);
    titleRow->addWidget(titleLabel);
    if (recommended) {
        auto *badge = new QLabel(QStringLiteral("Recommended"), card);
        badge->setObjectName(QStringLiteral("badge"));
        QFont caption = badge->font();
        ScreenStyle::setPixelSize(caption, ScreenStyle::captionSize);
        caption.setWeight(QFont::Medium);
        badge->setFont(caption);
        const QColor accent = card->palette().color(QPalette::Highlight);
        // The badge shows text in the full highlight colour over the same colour at alpha 38 of
        // 255.
        badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2, %3, %4, 38); "
                                            "border-radius: 8px; padding: 2px 6px; }")
                                 .arg(accent.name())
                                 .arg(accent.red())
                                 .arg(accent.green())
                                 .arg(accent.blue()));
        titleRow->addWidget(badge);
    }
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    auto *detailLabel = secondaryLabel(detail, card);
    detailLabel->setWordWrap(true);
    texts->addWidget(detailLabel);
    row->addLayout(texts, 1);
    auto *chevron = new QLabel(QStringLiteral("›"), card);
    ScreenStyle::setSecondaryText(chevron);
    // Aligned to the top, so the chevron stays level with the title when the detail wraps.
    row->addWidget(chevron, 0, Qt::AlignTop);
    // Labels take no clicks, so a click anywhere on the card reaches the button.
    return card;
}

OnboardingView::OnboardingView(SyncEngine &sync, std::function<void()> onFinish, QWidget *parent)
    : QWidget(parent), m_sync(sync), m_onFinish(std::move(onFinish))
{
    setObjectName(QStringLiteral("onboarding"));
    ButtonKeys::install(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSizeConstraint(QLayout::SetFixedSize);

    m_choices = new QWidget(this);
    m_choices->setObjectName(QStringLiteral("choices"));
    // The fixed width is also the width the detail labels wrap to.
    m_choices->setFixedWidth(ScreenStyle::scaledInt(500));
    auto *layout = new QVBoxLayout(m_choices);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(20);

    auto *header = new QVBoxLayout;
    header->setSpacing(6);
    auto *name = new QLabel(QStringLiteral("Tamsel"), m_choices);
    QFont largeTitle = name->font();
    ScreenStyle::setPixelSize(largeTitle, ScreenStyle::largeTitleSize);
    largeTitle.setWeight(QFont::DemiBold);
    name->setFont(largeTitle);
    header->addWidget(name);
    header->addWidget(secondaryLabel(QStringLiteral("A little writing. Every day. Entirely yours."), m_choices));
    layout->addLayout(header);

    QAbstractButton *local = choiceCard(
        QStringLiteral("Keep my writing on this computer"),
        QStringLiteral("No account. Everything stays on this computer, and you can export it as Markdown anytime."),
        false, m_choices);
    local->setObjectName(QStringLiteral("localChoice"));
    // Keeping the writing local ends onboarding at once; nothing is set up.
    connect(local, &QAbstractButton::clicked, this, [this] { m_onFinish(); });
    layout->addWidget(local);

    QAbstractButton *backup = choiceCard(
        QStringLiteral("Turn on private cloud backup"),
        QStringLiteral("Encrypted on this computer before upload, so only you can read it. Restore on a new computer, "
                       "and write on your other computers too."),
        true, m_choices);
    backup->setObjectName(QStringLiteral("backupChoice"));
    connect(backup, &QAbstractButton::clicked, this, [this] { setSetupMode(BackupSetupFlow::Mode::enable); });
    layout->addWidget(backup);

    auto *footer = new QHBoxLayout;
    footer->addWidget(secondaryLabel(QStringLiteral("Already backed up on another computer?"), m_choices));
    auto *restore = new QPushButton(QStringLiteral("Restore my writing"), m_choices);
    restore->setObjectName(QStringLiteral("restoreLink"));
    restore->setFlat(true);
    // Not auto-default, so taking the focus does not make it the dialog's default button.
    restore->setAutoDefault(false);
    restore->setCursor(Qt::PointingHandCursor);
    restore->setForegroundRole(QPalette::Link);
    // Drawn as a borderless link in the palette's link colour.
    restore->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: palette(link); }"));
    connect(restore, &QPushButton::clicked, this, [this] { setSetupMode(BackupSetupFlow::Mode::restore); });
    footer->addWidget(restore);
    footer->addStretch(1);
    layout->addLayout(footer);

    outer->addWidget(m_choices);
}

void OnboardingView::setSetupMode(std::optional<BackupSetupFlow::Mode> mode)
{
    m_setupMode = mode;
    if (m_setupView) {
        // The set-up content may be inside its own button's click or its flow's task.
        m_setupView->hide();
        m_setupView->deleteLater();
        // Cleared at once rather than left to the QPointer, so setupView() returns the new view,
        // or null, straight away.
        m_setupView = nullptr;
    }
    if (mode) {
        // Its completion callback is finishSetup, which chooses between ending onboarding and
        // returning to the choices.
        m_setupView = new BackupSetupView(m_sync, *mode, false, [this] { finishSetup(); }, this);
        layout()->addWidget(m_setupView);
        // Only one of the two contents is visible at a time, and the fixed-size layout fits the
        // dialog to it.
        m_choices->hide();
        m_setupView->show();
    } else {
        m_choices->show();
    }
}

void OnboardingView::finishSetup()
{
    // The engine's state decides, not how the flow ended: with backup on, onboarding ends;
    // otherwise the view returns to the choices with no mode.
    if (m_sync.isOn())
        m_onFinish();
    else
        setSetupMode(std::nullopt);
}
