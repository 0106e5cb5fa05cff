// The eight task modes the user can switch on for a message; their ids go to
// the backend in "task_tags".
export const TASK_MODES = [
  ['deep_research', 'Глубокое исследование'],
  ['web_search', 'Поиск в интернете'],
  ['literary', 'Литературный режим'],
  ['presentation', 'Создание презентаций'],
  ['spreadsheet', 'Таблицы'],
  ['ux_review', 'UX/UI-аудит'],
  ['tests', 'Тесты и регрессии'],
  ['refactor', 'Рефакторинг'],
];
