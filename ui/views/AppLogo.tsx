export interface AppLogoProps {
  size?: number;
}

// The brand mark: two linked discs under an arc on a blue tile.
export function AppLogo({ size = 32 }: AppLogoProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 48 48" role="img" aria-label="Halcyra logo">
      <defs>
        <linearGradient
          id="halcyra-grad"
          x1="0"
          y1="0"
          x2="48"
          y2="48"
          gradientUnits="userSpaceOnUse"
        >
          <stop offset="0" stopColor="#2f6fed" />
          <stop offset="1" stopColor="#5b93ff" />
        </linearGradient>
      </defs>
      <rect width="48" height="48" rx="12" fill="url(#halcyra-grad)" />
      <path
        d="M13 30c0-6 4.9-11 11-11s11 5 11 11"
        fill="none"
        stroke="#fff"
        strokeWidth="3"
        strokeLinecap="round"
      />
      <circle cx="13" cy="30" r="4" fill="#fff" />
      <circle cx="35" cy="30" r="4" fill="#fff" />
      <line
        x1="9"
        y1="30"
        x2="39"
        y2="30"
        stroke="#fff"
        strokeWidth="3"
        strokeLinecap="round"
        opacity="0.55"
      />
    </svg>
  );
}
