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

// The native file picker, for one file: its path, or null when the user cancels.
// Anything but a single path (a list, say) counts as nothing chosen.
export async function show_open_dialog(): Promise<string | null> {
  const chosen = await invoke_host_command("show_open_dialog", {
    options: { multiple: false, directory: false },
  });
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

// Opens the link with the system's default handler; the host refuses what is
// not http or https.
export async function open_external_url(url: string): Promise<void> {
  await invoke_host_command("open_external_url", { url });
}
