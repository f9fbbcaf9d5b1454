// The error page's texts: the status code stays the heading, the message below it is told
// in Japanese (the router's own messages are English).
export function errorMessage(status: number): string {
  if (status === 404) return 'ページが見つかりません。アドレスを確認してください。';
  if (status >= 500) return '画面を表示できませんでした。しばらくしてから、もう一度お試しください。';
  return '画面を表示できませんでした。';
}
