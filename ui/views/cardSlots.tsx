import type { ComponentType } from "react";
import type { PairedDevice } from "../api";
import { PairedDevicesCard } from "./PairedDevicesCard";
import { PairingCard } from "./PairingCard";
import { PairingRequestDialog } from "./PairingRequestDialog";
import { ScreenMirrorCard } from "./ScreenMirrorCard";
import { UrlHandoffWatcher } from "./UrlHandoffWatcher";
import { WebcamCard } from "./WebcamCard";

export interface DevicesProps {
  devices: PairedDevice[];
}

export interface PairedDevicesProps extends DevicesProps {
  onDeviceRemoved: (id: string) => void;
}

// A card that has not been built yet takes its place in the grid and shows nothing.
function EmptySlot(): null {
  return null;
}

// The views AppShell mounts, by name. Each card replaces its EmptySlot here
// with its own component when it lands; AppShell itself never changes.
export interface CardSlots {
  UrlHandoffWatcher: ComponentType;
  PairingCard: ComponentType;
  FileTransferCard: ComponentType<DevicesProps>;
  ScreenMirrorCard: ComponentType<DevicesProps>;
  PairedDevicesCard: ComponentType<PairedDevicesProps>;
  MediaCard: ComponentType<DevicesProps>;
  MessagesCard: ComponentType<DevicesProps>;
  ClipboardCard: ComponentType;
  WebcamCard: ComponentType<DevicesProps>;
  NotificationsCard: ComponentType;
  CallOverlay: ComponentType<DevicesProps>;
  PairingRequestDialog: ComponentType;
}

export const cardSlots: CardSlots = {
  UrlHandoffWatcher, // slot: URL hand-off watcher
  PairingCard, // slot: pairing card
  FileTransferCard: EmptySlot, // slot: file transfer card (not built yet)
  ScreenMirrorCard, // slot: screen mirror card
  PairedDevicesCard, // slot: paired devices card
  MediaCard: EmptySlot, // slot: media card (not built yet)
  MessagesCard: EmptySlot, // slot: messages card (not built yet)
  ClipboardCard: EmptySlot, // slot: clipboard card (not built yet)
  WebcamCard, // slot: webcam card
  NotificationsCard: EmptySlot, // slot: notifications card (not built yet)
  CallOverlay: EmptySlot, // slot: call overlay (not built yet)
  PairingRequestDialog, // slot: pairing request dialog
};
