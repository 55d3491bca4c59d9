/*
 * Builds a static error page: a bold, centered title, the failure's sentence, and its detail in a
 * smaller fixed-width secondary font. The three sit between two stretches, so the block stays
 * centered vertically.
 */
#include "LaunchErrorView.h"
#include "Launch.h"
#include "ScreenStyle.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

LaunchErrorView::LaunchErrorView(const LaunchFailure &failure, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(12);
    layout->addStretch();

    // The title is a fixed string, taken as UTF-8 and not passed through translation here.
    auto *heading = new QLabel(QString::fromUtf8(title), this);
    heading->setObjectName(QStringLiteral("launchErrorTitle"));
    QFont headingFont = heading->font();
    ScreenStyle::setPixelSize(headingFont, ScreenStyle::title3Size);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);

    auto *sentence = new QLabel(failure.sentence, this);
    sentence->setObjectName(QStringLiteral("launchErrorSentence"));
    sentence->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Plain text, so a path holding < or & shows as written and is never read as markup.
    sentence->setTextFormat(Qt::PlainText);
    sentence->setWordWrap(true);
    sentence->setAlignment(Qt::AlignCenter);
    layout->addWidget(sentence);

    auto *detail = new QLabel(failure.detail, this);
    detail->setObjectName(QStringLiteral("launchErrorDetail"));
    // The detail is the system's raw message, set apart in the system's fixed-width font.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    ScreenStyle::setPixelSize(mono, ScreenStyle::captionSize);
    detail->setFont(mono);
    ScreenStyle::setSecondaryText(detail);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    detail->setAlignment(Qt::AlignCenter);
    layout->addWidget(detail);

    layout->addStretch();
}
