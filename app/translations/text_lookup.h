#pragma once

#include "translations/codegen_loader.h"

#include <QString>

// The current language's texts, loaded once at start-up by LocaleScope.
void setCurrentTexts(const TextSection& texts);

// The current text for a "group.name" key, or the key itself when there is none.
QString lookUpText(const QString& key);
