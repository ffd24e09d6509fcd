// Placeholder until the update client lands: the download-progress provider of the render tree.
import type { ReactNode } from 'react';

export function UpdateDownloadProvider({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}
