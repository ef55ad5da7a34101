#pragma once

namespace tarsel {

// The application title: the task-bar text and the caption of the window error display.
inline constexpr const char* ApplicationTitle = "Program do defragmentacji plików Firebird.";
// The version shown by the about box, the desktop entry and the program's properties: the
// project's one version.
inline constexpr const char* ApplicationVersion = TARSEL_VERSION;

inline constexpr const char* WindowTitle = "Defragmentacja bazy danych";
inline constexpr const char* DatabaseCaption = "Plik bazy danych";
inline constexpr const char* ActionCaption = "Defragmentuj";
inline constexpr const char* CopyOptionCaption = "Utwórz kopię";
inline constexpr const char* AboutButtonCaption = "i";
inline constexpr const char* AboutButtonHint = "Informacje";
// Under the labels after a run that made the safety copy; the copy's full path follows.
inline constexpr const char* SafetyCopyIs = "Kopia pliku sprzed defragmentacji: ";
// What the three status labels hold before the window is first shown; never seen.
inline constexpr const char* StoredStatusText = "...";
inline constexpr const char* StoredInfoText = "Plik bazy danych";

// The run's clock beside the progress bar, and how the run ended once it has.
inline constexpr const char* ElapsedCaption = "Czas: ";
inline constexpr const char* RunSucceededNote = " (zakończono)";
inline constexpr const char* RunStoppedNote = " (przerwano)";
// The time a run has left, once it can be told; after the percent on the bar and the terminal.
inline constexpr const char* TimeLeftCaption = "zostało ok. ";
inline constexpr const char* RunBrokenByError = "Defragmentacja przerwana z powodu błędu.";
inline constexpr const char* CloseAfterRun =
    "Okno zostanie zamknięte po zakończeniu defragmentacji.";

inline constexpr const char* AboutCaption = "Informacje o programie";
inline constexpr const char* MoveFormatCaption = "Przeniesienie do formatu Firebirda 4";
// Lines end in a carriage return alone, as the box has always shown them.
inline constexpr const char* AboutText =
    "Program do defragmentacji plików Firebird.\rPo podaniu nazwy pliku bazy danych "
    "przeprowadzane jest pakowanie i rozpakowywanie dzięki czemu zmniejsza się rozmiar pliku.\r"
    "Autor: zespół programistów tarsel, wersja " TARSEL_VERSION
    "\r\rParametry uruchomienia: \r tarsel nazwa_pliku [opcje]\r opcje:\r /A - autostart - "
    "program od razu uruchamia defragmentację i się zamyka ( w przypadku powodzenia)\r /B - "
    "włącza opcję tworzenia kopii zapasowej.";

inline constexpr int WindowHelpContext = 2010;
inline constexpr const char* NoHelpMessage = "No context-sensitive help installed";

inline constexpr const char* BrowseTitle = "Wybierz nazwę pliku";
// Description and pattern pairs; one entry may hold several patterns separated by ";".
inline constexpr const char* BrowseFilter =
    "Bazy danych Firebird|*.fdb;*.fb;*.gdb|Wszystkie pliki|*.*";
inline constexpr const char* BrowseDefaultExtension = ".GDB";

inline constexpr const char* LastResortCaption = "Application Error";

} // namespace tarsel
