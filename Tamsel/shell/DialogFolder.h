#pragma once

#include <QString>

// Where a file dialog for the person's own files starts: the Documents folder, or the home
// folder where there is none; never the folder the application happened to be started from.
QString dialogStartFolder();
