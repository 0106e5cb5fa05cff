// When the system's dialogs cannot open (no display, neither zenity nor
// kdialog installed, the program failed): what the user is told. The folder
// browser (dialogs.js) and the file chooser (file_chooser.js) are offered
// instead.

// Whether a picker's error means the system dialog could not open (501:
// no dialog program; 500: the program failed) rather than a refused choice.
export function dialogFailed(error) {
  return !!error && (error.status === 501 || error.status === 500);
}

// The Russian note for a picker the backend could not open. `what` is
// 'folder' or 'file'.
export function pickerFailure(error, what) {
  const dialog = what === 'folder' ? 'Системный диалог выбора папки' : 'Системный диалог выбора файла';
  if (error && error.status === 501) {
    return `${dialog} недоступен: не установлены ни zenity, ни kdialog (установите zenity, чтобы им пользоваться).`;
  }
  const detail = error && error.message ? ` (${error.message})` : '';
  return `${dialog} не открылся${detail}.`;
}
