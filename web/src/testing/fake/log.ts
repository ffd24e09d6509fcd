// The application log's commands.
import type { ArgSpecs, Handlers } from './args';

export interface LogState {
  logEnabled: boolean;
  logFileCount: number;
  logDirOpened: number;
}

export const LOG_ARGS = {
  get_log_enabled: {},
  set_log_enabled: { enabled: 'Boolean' },
  open_log_dir: {},
  clear_log_files: {},
} satisfies Partial<ArgSpecs>;

export function logHandlers(s: LogState): Handlers<keyof typeof LOG_ARGS> {
  return {
    get_log_enabled: () => s.logEnabled,
    set_log_enabled: ({ enabled }) => {
      s.logEnabled = enabled;
      return null;
    },
    open_log_dir: () => {
      s.logDirOpened++;
      return null;
    },
    clear_log_files: () => {
      const n = s.logFileCount;
      s.logFileCount = 0;
      return n;
    },
  };
}
