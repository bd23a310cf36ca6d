// The page's only way to reach the native host: the web view's script message
// handler "halcyra", which answers each message with the command's result.

export type HostCommandArgs = Record<string, unknown>;

interface HostMessageHandler {
  postMessage(message: {
    cmd: string;
    args: HostCommandArgs;
    options?: HostCommandArgs;
  }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { halcyra?: HostMessageHandler } };
  }
}

export async function invoke_host_command(
  cmd: string,
  args: HostCommandArgs = {},
  options?: HostCommandArgs,
): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.halcyra;
  if (!handler) {
    throw new Error(`Host bridge unavailable (command ${cmd})`);
  }
  const message = options === undefined ? { cmd, args } : { cmd, args, options };
  return await handler.postMessage(message);
}
